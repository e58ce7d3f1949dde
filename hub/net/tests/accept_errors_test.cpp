// An accept that fails (here: the process is out of file descriptors while a
// client waits in the backlog) is logged and retried after a pause; the
// listener goes on serving once descriptors are free again. Both the PC
// listener behind TLS and the plain console listener.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "kiv/security/lab_ca.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::run_command;

// Standard output into a file that stays readable through descriptor 1, so
// the log can be read while no descriptor can be opened.
class LogFile {
public:
    // Flushing first sends text already buffered to the old output, not into the log file. The old
    // output is kept in `saved_` so the destructor can put it back.
    LogFile() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        // Opened for reading too, because count() reads the file back through the descriptor that
        // the log writes to.
        const int fd = ::open((dir_.path() / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~LogFile() {
        // Flushed while descriptor 1 is still the file, or late log lines would land in the
        // restored output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    // Reads the whole file again on each call, from offset 0. pread leaves the file offset alone,
    // so lines logged meanwhile still go to the end.
    std::size_t count(const std::string& text) const {
        std::fflush(stdout);
        std::string all;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            const auto n = ::pread(1, buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        std::size_t found = 0;
        // Moving on by one character counts overlapping matches as well: "aa" is found twice in
        // "aaa".
        for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++found;
        return found;
    }

private:
    // Removed only after the destructor's body has put the old output back.
    TempDir dir_;
    int saved_ = -1;
};

// Opens descriptors until the process has none left; they go with it.
class UsedUpDescriptors {
public:
    // Stops at the first open that fails, whatever the error, and keeps what it got so that
    // release() can give it all back.
    UsedUpDescriptors() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~UsedUpDescriptors() { release(); }
    void release() {
        for (int fd : fds_) ::close(fd);
        // Emptied so that the destructor's second release() does not close numbers that have since
        // been given to other files or sockets.
        fds_.clear();
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// Port 0 lets the kernel pick a free port; the caller asks the acceptor which one it got.
TcpAcceptorPtr loopback_acceptor(asio::io_context& io) {
    return std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

TEST(AcceptErrors, AFailedAcceptIsLoggedAndTheListenerGoesOn) {
    log::init_logging(log::parse_filter("debug"));
    struct Case {
        std::string name;
        bool tls;
        std::string failed_line;
    };
    // The end of each line is the system's message for EMFILE, the per-process descriptor limit.
    const std::vector<Case> cases = {
        {"PC listener behind TLS", true, "agent port accept failed: Too many open files"},
        {"plain console listener", false, "console port accept failed: Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir lab_dir;
        asio::io_context io;
        // Keeps run() from returning while the context has no work yet.
        auto guard = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

        auto router = std::make_shared<Router>();
        router->get("/ping", [](const HttpRequest&, const ConnectionInfo&, const PathParams&)
                                 -> asio::awaitable<RouteAnswer> { co_return RouteAnswer::status(http::status::ok, "pong"); });
        auto shutdown = std::make_shared<ShutdownSender>(0);
        std::future<Status> served;
        unsigned short port = 0;
        if (c.tls) {
            auto ca = security::load_or_create_lab_ca(lab_dir.path(), "Accept Lab");
            ASSERT_TRUE(ca) << ca.error().full_text();
            auto cert = security::issue_hub_certificate(*ca);
            ASSERT_TRUE(cert);
            auto config = security::agent_server_config(*ca, cert->cert_pem, cert->key_pem);
            ASSERT_TRUE(config);
            TlsListenerLimits limits;
            // A short pause brings the three expected failures quickly: they need two pauses
            // between them, about 40 ms, well within the 10 s limit below.
            limits.accept_pause = 20ms;
            auto listener = start_tls_listener(loopback_acceptor(io), *config, limits);
            ASSERT_TRUE(listener);
            // Read now, because the listener is moved into serve_tls on the next line.
            port = (*listener)->local_address().port();
            served = asio::co_spawn(io, serve_tls(std::move(*listener), router, shutdown->subscribe()), asio::use_future);
        } else {
            auto acceptor = loopback_acceptor(io);
            port = acceptor->local_endpoint().port();
            served = asio::co_spawn(io, serve_plain(std::move(acceptor), router, shutdown->subscribe()), asio::use_future);
        }

        {
            // Set up before the descriptors run out, since it needs some itself. Destroyed after
            // `used_up`, as locals go in reverse order.
            LogFile log;
            // A client waits in the backlog while no descriptor is left to
            // accept it with.
            const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(waiting, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Comes after the client's socket is made, which needs a descriptor of its own. From
            // here until release() nothing in this process can open another.
            UsedUpDescriptors used_up;
            // Succeeds without an accept: the kernel completes the TCP connection and leaves it in
            // the backlog.
            ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            ASSERT_GT(used_up.size(), 0u);

            // More than one failure: the loop came back after the first.
            const auto end = std::chrono::steady_clock::now() + 10s;
            // The time limit makes a listener that gave up after one failure fail the check below
            // instead of hanging the test.
            while (log.count(c.failed_line) < 3 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
            const auto failures = log.count(c.failed_line);
            // Released before curl is run, as the hub needs a descriptor for every connection it
            // accepts.
            used_up.release();
            EXPECT_GE(failures, 3u);

            const auto url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/ping";
            // The -k option makes curl take the lab's certificate, which no public authority
            // signed. The silent client is still connected, so an answer also shows that it does
            // not hold up the others.
            const auto answer = run_command("curl -sk --max-time 10 " + url);
            EXPECT_EQ(answer.out, "pong");
            ::close(waiting);
        }

        shutdown->send(1);
        // The serving has to finish while the threads still run the context; after io.stop() it
        // could not get any further.
        ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(served.get());
        guard.reset();
        io.stop();
        // Joined before the round ends, because the threads use `io` and destroying a joinable
        // std::thread ends the program.
        for (auto& t : threads) t.join();
    }
}

}  // namespace
}  // namespace kiv::hub
