/*
 * Gives the bridge tests peers to talk to and ways to watch what happens. Keys and certificates
 * are made once per lab and also written to a temporary directory, so that hubs inside the test
 * and outside programs can present the same identity. The TLS hub runs its coroutines on a thread
 * of its own and reports to the test through atomic counters. Waits for output, for conditions and
 * for client reads are measured against a steady-clock deadline, so a hang shows up as a failed
 * check.
 */
#include "bridge_fixtures.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace kiv::bridge::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// An await with this token gives a tuple that starts with the error code, so a failed accept or
// read is a branch in the coroutine and not an exception.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The work guard keeps io_.run() from returning while nothing is queued, so the threads are still
// there when the first task arrives.
Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// stop() makes run() return even if a coroutine is still suspended, for example after a task
// missed its deadline. The joins come before io_ is destroyed because the threads are still inside
// it.
Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

TestLab::TestLab() {
    auto made = security::create_lab_ca("Lab One");
    auto other = security::create_lab_ca("Lab Two");
    // The hub certificate needs the first authority, and *made may only be read if that succeeded.
    // Otherwise a plain failure takes its place and the check below covers all three results.
    auto hub_made = made ? security::issue_hub_certificate(*made) : kiv::Result<security::HubCertificate>(kiv::fail("no lab"));
    if (!made || !other || !hub_made) {
        ADD_FAILURE() << "could not make the labs";
        return;
    }
    ca = *made;
    other_ca = *other;
    hub = *hub_made;
    security::testing::write_file(dir / "ca.crt", ca.cert_pem);
    security::testing::write_file(dir / "other-ca.crt", other_ca.cert_pem);
    security::testing::write_file(dir / "hub.crt", hub.cert_pem);
    security::testing::write_file(dir / "hub.key", hub.key_pem);
    // make_cert.py signs with the authority's key as PEM.
    const auto& key = ca.key.pkcs8_der;
    std::string key_pem = security::to_pem("PRIVATE KEY", std::span<const std::uint8_t>(key.data(), key.size()));
    security::testing::write_file(dir / "ca.key", key_pem);
}

// A failed assertion returns from this method only, and the calling test goes on. The script gets
// a path without an extension; the tests then use name.crt and name.key.
void TestLab::python_certificate(const std::string& name, const std::string& kind) {
    const auto made = security::testing::run({security::testing::python3(), security::testing::script("make_cert.py"),
                                              path(name), kind, path("ca.crt"), path("ca.key")});
    ASSERT_EQ(made.exit_code, 0) << made.output;
}

// The acceptor listens as soon as it is constructed, so a client may connect once the constructor
// returns, even before the thread reaches its first accept. If the config fails, no thread is
// started and port_ stays 0.
TestHub::TestHub(const TestLab& lab, HubBehaviour behaviour, unsigned short port)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)), behaviour_(behaviour) {
    auto config = security::console_server_config(lab.ca, lab.hub.cert_pem, lab.hub.key_pem);
    if (!config) {
        ADD_FAILURE() << config.error().full_text();
        return;
    }
    config_ = *config;
    // With port 0 the system picks the number, so it is read back from the bound socket.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [failure, socket] = co_await acceptor_.async_accept(as_result);
                if (failure && !acceptor_.is_open()) co_return;
                if (failure) continue;
                // A coroutine per connection keeps an open peer from holding up the next accept.
                // They share the one thread of io_, so no two run at the same moment.
                asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

TestHub::~TestHub() {
    io_.stop();
    // There is no thread to join if the constructor returned early.
    if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> TestHub::serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *config_);
    if (auto [failure] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result); failure) co_return;
    // Failed handshakes have already returned, so they are not counted.
    ++handshakes_;
    boost::system::error_code ignored;
    if (behaviour_ == HubBehaviour::greet_close) {
        co_await asio::async_write(stream, asio::buffer(std::string_view("hello\n")), as_result);
        // Closes the TCP socket with no TLS shutdown first, so the peer sees the stream end
        // without close_notify.
        stream.next_layer().close(ignored);
        co_return;
    }
    std::array<char, 4096> buffer;
    std::string request;
    bool answered = false;
    for (;;) {
        auto [failure, read] = co_await stream.async_read_some(asio::buffer(buffer), as_result);
        if (failure) break;  // the end of the stream, or a TCP end without close_notify
        bytes_ += read;
        if (behaviour_ == HubBehaviour::echo) {
            auto [write_failure, written] =
                co_await asio::async_write(stream, asio::buffer(buffer.data(), read), as_result);
            if (write_failure) break;
            continue;
        }
        // Collecting the request across reads finds the blank line even if it is split between two
        // of them. After the answer the loop keeps reading until the peer's stream ends.
        request.append(buffer.data(), read);
        if (!answered && request.find("\r\n\r\n") != std::string::npos) {
            answered = true;
            // The write refers to this string without copying it, so it must live across the
            // co_await.
            const std::string answer = answer_text();
            auto [write_failure, written] = co_await asio::async_write(stream, asio::buffer(answer), as_result);
            if (write_failure) break;
        }
    }
    stream.next_layer().close(ignored);
}

std::string answer_text() {
    std::string text;
    for (int i = 0; text.size() < 100 * 1024; ++i) text += "line " + std::to_string(i) + " of the answer\n";
    return text + "end\n";
}

CapturedStdout::CapturedStdout() {
    // Text buffered before the capture belongs to the old descriptor; unflushed, it would end up
    // in the file.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
}

CapturedStdout::~CapturedStdout() {
    // Flushed before descriptor 1 is put back, or the last captured text would go to the real
    // output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
}

std::string CapturedStdout::text() const {
    std::fflush(stdout);
    std::ifstream in(dir_ / "out");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool CapturedStdout::wait_for(std::string_view needle, std::chrono::seconds deadline) const {
    return eventually([&] { return text().find(needle) != std::string::npos; }, deadline);
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tried before the clock is read, so it gets at least one try even with a
    // deadline of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RawClient::RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "could not connect";
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program. A send may take only part of the bytes, hence the loop.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

namespace {
// One read with a deadline: bytes, 0 at the end, -1 on a failure or timeout.
ssize_t read_some(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit.
    if (left.count() <= 0) return -1;
    pollfd wanted{fd, POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) return -1;
    return ::recv(fd, into, size, 0);
}
}  // namespace

std::string RawClient::read_to_end(std::chrono::seconds deadline) {
    // One end time for the whole call, so a peer that trickles bytes cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string all;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read_some(fd_, buffer, sizeof buffer, until);
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string RawClient::read_exactly(std::size_t n, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string all;
    char buffer[16384];
    while (all.size() < n) {
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read. For n = 20000, a full first read of 16384 leaves a request for 3616.
        const ssize_t got = read_some(fd_, buffer, std::min(sizeof buffer, n - all.size()), until);
        if (got <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

// Data that arrives before the end is thrown away. The poll and recv are written out here because
// read_some gives -1 for both a timeout and a reset, and only the reset counts as an end.
bool RawClient::sees_end(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return true;
    }
}

}  // namespace kiv::bridge::testing
