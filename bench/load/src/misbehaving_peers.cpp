/*
 * Puts four kinds of badly behaved clients on a hub at once while a benchmark measures it:
 * connections that send nothing, TLS handshakes that stop after their first message, agents that
 * send malformed frames, and signed-in consoles that do not read. start() gives each kind a
 * thread; they share the stopping_ flag and the atomic counters that stop() returns. The first two
 * kinds go through keep_open, which holds a fixed number of raw sockets, while the garbage agents
 * are coroutines on one io_context. stop() sets the flag, joins the threads and then reads the
 * counters; the destructor calls it too.
 */
#include "kiv/bench/misbehaving_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>
#include <random>

#include "kiv/bench/console_client.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/hub_link.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/sim_pc.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Numbers held at the same time, not totals: the counter of opened connections grows past them
// when the hub closes some and keep_open replaces them.
constexpr unsigned half_open_count = 40;
constexpr unsigned stalled_count = 16;
constexpr unsigned deaf_count = 4;

// The caller owns the descriptor and must close it. A failure of either call gives -1, which
// keep_open takes as an empty slot to try again on its next pass.
int open_tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the hub closed its side (or the socket failed).
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes this a look, not a wait, because one thread goes through dozens of
    // sockets per pass. Nothing to read counts as still open.
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte[4096];
    // recv gives 0 at the end of the stream and -1 on an error. A positive count is data from the
    // hub, dropped here so that a later check can reach an end of stream behind it.
    return ::recv(fd, byte, sizeof byte, MSG_DONTWAIT) <= 0;
}

// Keeps `count` connections open, each fed once by `opening` when made;
// a connection the hub closed is replaced.
template <class Opening>
void keep_open(const std::atomic<bool>& stopping, std::uint16_t port, unsigned count, std::atomic<std::uint64_t>& opened,
               Opening opening) {
    // -1 marks an empty slot, so the first pass opens the whole set and later passes refill what
    // was closed or could not connect.
    std::vector<int> fds(count, -1);
    while (!stopping) {
        for (auto& fd : fds) {
            if (fd >= 0 && closed_by_peer(fd)) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                fd = open_tcp(port);
                if (fd >= 0) {
                    opening(fd);
                    ++opened;
                }
            }
        }
        // Also bounds the reconnects: a slot gets at most one new connection per pass, so no more
        // than 20 a second, however fast the hub closes them.
        std::this_thread::sleep_for(50ms);
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// The first flight of a TLS 1.3 client, as it would go on the wire.
std::string client_hello(const std::string& ca_pem) {
    // Runs the handshake against memory: what OpenSSL writes to `inner` comes out of `outer`. An
    // empty result means that no TLS config could be made.
    auto config = security::client_config_for_lab(ca_pem);
    if (!config) return {};
    SSL* ssl = SSL_new((*config)->native_handle());
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    BIO_new_bio_pair(&inner, 0, &outer, 0);
    // One BIO serves reading and writing, and SSL_set_bio takes over its single reference.
    // SSL_free therefore releases `inner`, and `outer` is left to be freed by hand.
    SSL_set_bio(ssl, inner, inner);
    SSL_set_connect_state(ssl);
    (void)security::use_hub_server_name(ssl);
    // Cannot finish, as nobody answers at the other end; it is called for the bytes it leaves in
    // the pair.
    SSL_do_handshake(ssl);
    std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(outer)), '\0');
    BIO_read(outer, hello.data(), static_cast<int>(hello.size()));
    BIO_free(outer);
    SSL_free(ssl);
    return hello;
}

asio::awaitable<void> garbage_agent(std::shared_ptr<security::TlsConfig> tls, std::uint16_t port,
                                    const std::atomic<bool>& stopping, std::atomic<std::uint64_t>& connections,
                                    std::atomic<std::uint64_t>& frames, unsigned seed) {
    // Seeded with the PC's number, so an agent makes the same sequence of choices in every run.
    std::mt19937 random(seed);
    const std::vector<std::string> texts = {
        "{\"type\":\"hello\"", "not json at all", "{\"type\":\"state\",\"locked\":\"maybe\"}",
        "{\"type\":\"ack\",\"id\":42,\"ok\":\"yes\"}", std::string(5000, '['), "{\"type\":\"\\ud800\"}"};
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    while (!stopping) {
        auto socket = std::make_shared<sim_agent::HubSocket>(beast::tcp_stream(executor), **tls);
        unsigned status = 0;
        const std::string host = "127.0.0.1";
        auto opened = co_await sim_agent::open_hub_socket(*socket, host, port, "/agent", nullptr, status);
        if (opened) {
            ++connections;
            boost::system::error_code error;
            while (!stopping && !error) {
                // One frame in three, on average, is binary junk of 1 to 2,000 bytes; the others
                // are one of the texts above.
                if (random() % 3 == 0) {
                    std::string junk(1 + random() % 2000, '\0');
                    for (auto& c : junk) c = static_cast<char>(random());
                    socket->binary(true);
                    co_await socket->async_write(asio::buffer(junk), asio::redirect_error(asio::use_awaitable, error));
                } else {
                    const auto& text = texts[random() % texts.size()];
                    socket->text(true);
                    co_await socket->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
                }
                if (!error) ++frames;
                pause.expires_after(20ms);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            }
            beast::error_code ignored;
            beast::get_lowest_layer(*socket).socket().close(ignored);
        }
        boost::system::error_code ignored;
        // Reached after a failed open as well, so an agent that the hub turns away does not retry
        // in a tight loop.
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

MisbehavingPeers::MisbehavingPeers(std::uint16_t console_port, std::uint16_t agent_port, LabFixture lab,
                                   unsigned first_garbage, unsigned garbage_count)
    : console_port_(console_port),
      agent_port_(agent_port),
      lab_(std::move(lab)),
      first_garbage_(first_garbage),
      garbage_count_(garbage_count) {}

MisbehavingPeers::~MisbehavingPeers() { stop(); }

void MisbehavingPeers::start() {
    // The threads hold `this`, so the object has to stay in place until stop() has joined them.
    threads_.emplace_back([this] { half_open_loop(); });
    threads_.emplace_back([this] { stalled_tls_loop(); });
    threads_.emplace_back([this] { garbage_loop(); });
    threads_.emplace_back([this] { deaf_consoles(); });
}

MisbehaviourCounts MisbehavingPeers::stop() {
    // Must come before the joins: the loops end on this flag alone. A second call finds no threads
    // and returns the same counts.
    stopping_ = true;
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    return {half_open_, stalled_tls_, garbage_connections_, garbage_frames_, deaf_consoles_};
}

void MisbehavingPeers::half_open_loop() {
    keep_open(stopping_, agent_port_, half_open_count, half_open_, [](int) {});
}

void MisbehavingPeers::stalled_tls_loop() {
    // PC 1's credentials are read for the lab's CA. Without them this kind of peer does not run
    // and its count stays 0.
    auto any = sim_agent::load_pc_credentials(sim_agent::pc_folder(lab_.pc_states, sim_agent::pc_id(fixture_pc_base, 1)));
    if (!any) return;
    const auto hello = client_hello(any->ca_pem);
    if (hello.empty()) return;
    // MSG_NOSIGNAL matters because the hub may have closed the socket already: a SIGPIPE would end
    // the whole driver.
    keep_open(stopping_, agent_port_, stalled_count, stalled_tls_,
              [&hello](int fd) { (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL); });
}

void MisbehavingPeers::garbage_loop() {
    asio::io_context io;
    std::vector<std::shared_ptr<security::TlsConfig>> configs;
    for (unsigned number = first_garbage_; number < first_garbage_ + garbage_count_; ++number) {
        auto credentials =
            sim_agent::load_pc_credentials(sim_agent::pc_folder(lab_.pc_states, sim_agent::pc_id(fixture_pc_base, number)));
        if (!credentials) continue;
        auto tls = sim_agent::pc_tls_config(*credentials);
        if (!tls) continue;
        configs.push_back(std::make_shared<security::TlsConfig>(std::move(*tls)));
        asio::co_spawn(asio::make_strand(io),
                       garbage_agent(configs.back(), agent_port_, stopping_, garbage_connections_, garbage_frames_, number),
                       asio::detached);
    }
    // Returns once the last agent has seen stopping_, or at once when no agent could be spawned.
    io.run();
}

void MisbehavingPeers::deaf_consoles() {
    std::vector<std::unique_ptr<ConsoleClient>> consoles;
    for (unsigned i = 0; i < deaf_count; ++i) {
        auto console = ConsoleClient::connect(console_port_, Clock::now() + 10s);
        // A console that cannot connect or sign in is left out and not tried again, so the count
        // can end below deaf_count.
        if (!console) continue;
        auto signed_in = (*console)->login(bench_admin_name, bench_admin_pin, Clock::now() + 10s);
        if (!signed_in || !*signed_in) continue;
        ++deaf_consoles_;
        consoles.push_back(std::move(*console));
    }
    // They stay connected and never read while the hub keeps writing to them.
    while (!stopping_) std::this_thread::sleep_for(100ms);
}

}  // namespace kiv::bench
