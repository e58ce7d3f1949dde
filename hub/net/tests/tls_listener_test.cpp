// The TLS listener with real clients: curl and openssl for certificates and
// protocol versions, raw sockets for the limits and deadlines, and a network
// namespace for the per-address rules.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/async/watch.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "tls_stream.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::CommandOutput;
using testing::TempDir;
using testing::run_command;
using testing::shell_quote;

// An io_context on its own threads for the length of a test. One thread
// runs it as kiv-hub runs its PC contexts: marked, so its connections get no
// strand.
struct Runtime {
    explicit Runtime(int thread_count = 2) : guard(asio::make_work_guard(io)) {
        if (thread_count == 1) mark_single_threaded(io);
        for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

// The executor a connection gets: its context's, never running a posted
// handler inline.
using NeverBlocking =
    decltype(asio::require(std::declval<asio::io_context::executor_type>(), asio::execution::blocking.never));

// A blocking socket connected to the port on 127.0.0.1, or -1.
int connect_to_loopback(std::uint16_t port) {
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

TcpAcceptorPtr bind_on(asio::io_context& io, const std::string& host) {
    auto acceptor = std::make_unique<tcp::acceptor>(io.get_executor());
    tcp::endpoint endpoint(asio::ip::make_address(host), 0);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
}

// A lab authority on disk and the hub's TLS configuration for PCs.
struct Lab {
    Lab() {
        auto made = security::load_or_create_lab_ca(dir.path(), "Test Lab");
        EXPECT_TRUE(made) << made.error().full_text();
        ca = std::move(*made);
        auto cert = security::issue_hub_certificate(ca);
        EXPECT_TRUE(cert);
        auto config = security::agent_server_config(ca, cert->cert_pem, cert->key_pem);
        EXPECT_TRUE(config);
        tls = *config;
    }
    // A client certificate for `cn` signed by the key in `ca_dir`.
    std::string client_cert(const std::string& name, const std::filesystem::path& ca_dir) const {
        const auto d = dir.path();
        const auto key = (d / (name + ".key")).string(), csr = (d / (name + ".csr")).string(),
                   crt = (d / (name + ".crt")).string(), ext = (d / "ext").string();
        std::ofstream(ext) << "extendedKeyUsage=clientAuth\n";
        const auto out = run_command(
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
            key + " -out " + csr + " 2>&1 && openssl x509 -req -in " + csr + " -CA " +
            shell_quote((ca_dir / "ca.crt").string()) + " -CAkey " + shell_quote((ca_dir / "ca.key").string()) +
            " -CAcreateserial -days 2 -extfile " + ext + " -out " + crt + " 2>&1");
        EXPECT_EQ(out.status, 0) << out.out;
        return crt;
    }
    TempDir dir;
    security::LabCa ca;
    security::TlsConfig tls;
};

// Serves the listener with one route that tells the peer's fingerprint.
struct WhoAmIServer {
    WhoAmIServer(Runtime& rt, Lab& lab, TlsListenerLimits limits = {}) : shutdown(std::make_shared<ShutdownSender>(0)) {
        auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
        EXPECT_TRUE(listener);
        port = (*listener)->local_address().port();
        auto router = std::make_shared<Router>();
        router->get("/whoami", [](const HttpRequest&, const ConnectionInfo& info,
                                  const PathParams&) -> asio::awaitable<RouteAnswer> {
            co_return RouteAnswer::status(http::status::ok, info.tls_peer().cert_fingerprint.value_or("none"));
        });
        done = asio::co_spawn(rt.io, serve_tls(std::move(*listener), router, shutdown->subscribe()), asio::use_future);
    }
    ~WhoAmIServer() {
        shutdown->send(1);
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
    std::shared_ptr<ShutdownSender> shutdown;
    std::future<Status> done;
    unsigned short port = 0;
};

// A TLS client connected to the listener, and the connection the listener
// handed over for it (empty when none came within 10 s).
struct HandedOver {
    HandedOver(asio::io_context& hub_io, TlsListener& listener, const tcp::endpoint& at, bool no_delay = false)
        : client(client_io, client_tls) {
        client.next_layer().connect(at);
        if (no_delay) client.next_layer().set_option(tcp::no_delay(true));
        client.handshake(asio::ssl::stream_base::client);
        auto handed = asio::co_spawn(hub_io, listener.next_connection(), asio::use_future);
        if (handed.wait_for(10s) == std::future_status::ready) connection = handed.get();
    }
    asio::io_context client_io;
    asio::ssl::context client_tls{asio::ssl::context::tlsv13_client};
    asio::ssl::stream<tcp::socket> client;
    std::unique_ptr<Handshaken> connection;
};

std::string sha256_of_cert(const std::string& crt) {
    auto out = run_command("openssl x509 -in " + crt + " -outform DER | sha256sum");
    return out.out.substr(0, 64);
}

TEST(TlsListener, RealClientsAndTheirCertificates) {
    Runtime rt;
    Lab lab;
    WhoAmIServer server(rt, lab);
    const auto url = "https://127.0.0.1:" + std::to_string(server.port) + "/whoami";
    const auto pc = lab.client_cert("pc-1", lab.dir.path());
    TempDir foreign_dir;
    ASSERT_EQ(run_command("cd " + foreign_dir.path().string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=foreign"
                          " -keyout ca.key -out ca.crt -days 2 2>&1")
                  .status,
              0);
    const auto stranger = lab.client_cert("stranger", foreign_dir.path());
    auto key_of = [](const std::string& crt) { return crt.substr(0, crt.size() - 4) + ".key"; };

    struct Case {
        std::string what;
        std::string command;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no certificate", "curl -sk --max-time 5 " + url, 0, "none"},
        {"lab certificate", "curl -sk --max-time 5 --cert " + pc + " --key " + key_of(pc) + " " + url, 0, sha256_of_cert(pc)},
        {"foreign certificate", "curl -sk --max-time 5 --cert " + stranger + " --key " + key_of(stranger) + " " + url, -2, ""},
        {"TLS 1.2 only", "curl -sk --max-time 5 --tls-max 1.2 " + url, -2, ""},
        {"gnutls without certificate",
         "printf 'GET /whoami HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | gnutls-cli --insecure --logfile=/dev/null -p " +
             std::to_string(server.port) + " 127.0.0.1 | tail -c 4",
         0, "none"},
    };
    for (const auto& c : cases) {
        const auto out = run_command(c.command + " 2>/dev/null");
        if (c.status == -2) {
            EXPECT_NE(out.status, 0) << c.what;
        } else {
            EXPECT_EQ(out.status, c.status) << c.what;
            EXPECT_EQ(out.out, c.body) << c.what;
        }
    }
    const auto tls12 = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                                   " -tls1_2 </dev/null 2>&1");
    EXPECT_NE(tls12.out.find("alert protocol version"), std::string::npos) << tls12.out;
}

// True when the server closes the socket within the time.
bool closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    socket.non_blocking(true);
    char byte;
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec && ec != asio::error::would_block) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// How many connections wait in the accept queue of the listening socket on
// 127.0.0.1:port: for a listening socket, /proc/net/tcp's rx_queue.
std::optional<unsigned long> accept_queue_length(unsigned short port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, at, remote, state, queues;
        fields >> slot >> at >> remote >> state >> queues;
        if (at != local || state != "0A") continue;
        const auto colon = queues.find(':');
        if (colon != std::string::npos) return std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return std::nullopt;
}

// True once the listener took every connection from its accept queue.
bool accept_queue_empties(unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accept_queue_length(port) == 0ul) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A listener whose 64 handshake permits are all held by connections that
// say nothing, until their deadline.
struct EveryPermitTaken {
    explicit EveryPermitTaken(TlsListenerLimits limits) {
        auto started = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
        if (!started) throw std::runtime_error(started.error().full_text());
        listener = std::move(*started);
        at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->local_address().port());
        for (std::size_t i = 0; i < limits.handshakes_total; ++i) {
            silent.emplace_back(client_io);
            silent.back().connect(at);
        }
    }
    Runtime rt;
    Lab lab;
    std::unique_ptr<TlsListener> listener;
    tcp::endpoint at;
    asio::io_context client_io;
    std::vector<tcp::socket> silent;
};

TEST(TlsListener, SilentClientsHoldHandshakePermitsUntilTheirDeadline) {
    TlsListenerLimits limits;
    // Long enough that no permit is free again before the 65th arrives, also
    // in a sanitizer build on a busy machine.
    limits.handshake_timeout = 3s;
    EveryPermitTaken full(limits);
    const auto& at = full.at;

    // 64 silent handshakes take every permit: the 65th is closed at once,
    // long before any deadline.
    ASSERT_TRUE(accept_queue_empties(at.port(), 10s));
    tcp::socket extra(full.client_io);
    extra.connect(at);
    EXPECT_TRUE(closed_within(extra, 1000ms));
    // The silent ones are closed when their 3 s run out...
    EXPECT_TRUE(closed_within(full.silent.front(), 5000ms));
    for (auto& s : full.silent) EXPECT_TRUE(closed_within(s, 1000ms));
    // ...and their permits are free again: a real handshake succeeds.
    const auto out = run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(at.port()) +
                                 " -brief </dev/null 2>&1");
    EXPECT_NE(out.out.find("Protocol version: TLSv1.3"), std::string::npos) << out.out;
}

// With every permit taken, the listener drops one connection and then waits
// a moment before it takes the next: a burst waits in the kernel's backlog
// for permits to come free instead of being taken and dropped in turn.
TEST(TlsListener, WithEveryPermitTakenTheListenerDropsOneConnectionAndPauses) {
    TlsListenerLimits limits;
    limits.handshake_timeout = 3s;
    limits.accept_pause = 2s;
    EveryPermitTaken full(limits);
    ASSERT_TRUE(accept_queue_empties(full.at.port(), 10s));
    std::vector<tcp::socket> burst;
    for (int i = 0; i < 5; ++i) {
        burst.emplace_back(full.client_io);
        burst.back().connect(full.at);
    }
    EXPECT_TRUE(closed_within(burst.front(), 1000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(accept_queue_length(full.at.port()), 4ul);
    for (std::size_t i = 1; i < burst.size(); ++i) EXPECT_FALSE(closed_within(burst[i], 10ms)) << i;
}

// Handshakes that keep trickling bytes are closed at their deadline too, even
// when a byte's arrival and the deadline meet: then there is no receive left
// to cancel, and the next one must still fail.
TEST(TlsListener, TrickledHandshakesAreClosedAtTheirDeadline) {
    Runtime rt;
    Lab lab;
    TlsListenerLimits limits;
    limits.handshake_timeout = 300ms;
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
    ASSERT_TRUE(listener);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), (*listener)->local_address().port());

    // A handshake record announcing 16 KiB, then its body a byte at a time,
    // from 32 clients at once, so bytes keep arriving around every deadline.
    constexpr int clients = 32;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connect_to_loopback(at.port());
        ASSERT_GE(fd, 0);
        const unsigned char header[] = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01};
        ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
        fds.push_back(fd);
    }
    std::vector<bool> closed(clients, false);
    int open = clients;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (open > 0 && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < clients; ++i) {
            if (closed[i]) continue;
            const unsigned char byte = 0x41;
            char in[64];
            const auto got = ::recv(fds[i], in, sizeof in, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN) || ::send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1) {
                closed[i] = true;
                --open;
            }
        }
        std::this_thread::sleep_for(1ms);  // the peer's pace, not a wait for the hub
    }
    for (const int fd : fds) ::close(fd);
    EXPECT_EQ(open, 0) << open << " of " << clients << " trickling handshakes outlived their 300 ms deadline by 5 s";
}

TEST(TlsListener, AHandshakeEndingAsItsDeadlineFallsDueLeavesTheDeadlineNothingToTouch) {
    // Garbage sent around a 4 ms deadline ends many handshakes in the same
    // turn of the context as their deadline. The deadline's handler then
    // comes after a connection that is gone: it must not reach for its socket
    // (under ASan, a use after free).
    Runtime rt;
    Lab lab;
    TlsListenerLimits limits;
    limits.handshake_timeout = 4ms;
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
    ASSERT_TRUE(listener);
    const auto port = (*listener)->local_address().port();

    constexpr int rounds = 300;
    std::vector<int> fds;
    for (int i = 0; i < rounds; ++i) {
        const int fd = connect_to_loopback(port);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + (i % 20) * 100));
        const char garbage[] = "GET / HTTP/1.1\r\n\r\n";
        (void)::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Every one ends, by its deadline or its failed handshake.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    int open = 0;
    for (const int fd : fds) {
        char in[256];
        for (;;) {
            const auto got = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
            if (std::chrono::steady_clock::now() > give_up) {
                ++open;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
    }
    EXPECT_EQ(open, 0);
}

TEST(TlsListener, HandedOverConnectionThatIsNoWebSocketFailsAfterItsDeadline) {
    Runtime rt;
    Lab lab;
    TlsListenerLimits limits;
    limits.upgrade_deadline = 300ms;
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
    ASSERT_TRUE(listener);
    const auto port = (*listener)->local_address().port();

    auto client = std::async(std::launch::async, [port] {
        return run_command("sleep 2 | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -quiet 2>&1");
    });
    auto handed = asio::co_spawn(rt.io, (*listener)->next_connection(), asio::use_future);
    ASSERT_EQ(handed.wait_for(10s), std::future_status::ready);
    auto connection = handed.get();
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->peer.cert_fingerprint);
    EXPECT_EQ(connection->peer.addr.address().to_string(), "127.0.0.1");

    auto read = asio::co_spawn(
        connection->stream.get_executor(),
        [&]() -> asio::awaitable<boost::system::error_code> {
            char byte;
            auto [ec, n] = co_await connection->stream.async_read_some(asio::buffer(&byte, 1),
                                                                       asio::as_tuple(asio::use_awaitable));
            co_return ec;
        },
        asio::use_future);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    const auto ec = read.get();
    EXPECT_EQ(ec, make_error_code(CloseReason::not_websocket_in_time));
    EXPECT_EQ(ec.message(), "not a WebSocket in time");
    EXPECT_EQ(ec.default_error_condition(), boost::system::errc::make_error_condition(boost::system::errc::timed_out));
    client.wait();
}

// A stopped listener whose context never runs again lets go of its state
// when that context goes: nothing it left waiting (its upgrade watch, idle)
// keeps the state alive from inside it.
TEST(TlsListener, LetsGoOfItsStateWhenItsContextEndsWithoutRunningAgain) {
    Lab lab;
    const auto holders = lab.tls.use_count();
    {
        asio::io_context io;
        auto listener = start_tls_listener(bind_on(io, "127.0.0.1"), lab.tls);
        ASSERT_TRUE(listener);
        io.poll();  // the accept loop and the upgrade watch start and wait
        EXPECT_GT(lab.tls.use_count(), holders);
        listener->reset();
    }
    EXPECT_EQ(lab.tls.use_count(), holders);
}

// The shutdown signal stops the accepting while the serving waits for its
// next connection; with none open, the serving then ends at once, maybe on
// another of the context's threads. The stop must be over before the serving
// lets go of what it stops. Many rounds: the two met only now and then.
TEST(HttpServer, ServingEndsCleanlyOnEveryShutdownSignal) {
    Runtime rt(4);
    Lab lab;
    auto router = std::make_shared<Router>();
    struct Case {
        std::string name;
        bool tls;
        bool sender_gone;
    };
    const std::vector<Case> cases = {
        {"TLS, a sent signal", true, false},
        {"TLS, the sender gone", true, true},
        {"plain, a sent signal", false, false},
        {"plain, the sender gone", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 200; ++round) {
            auto shutdown = std::make_shared<ShutdownSender>(0);
            std::future<Status> served;
            if (c.tls) {
                auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls);
                ASSERT_TRUE(listener);
                served = asio::co_spawn(rt.io, serve_tls(std::move(*listener), router, shutdown->subscribe()),
                                        asio::use_future);
            } else {
                served = asio::co_spawn(rt.io, serve_plain(bind_on(rt.io, "127.0.0.1"), router, shutdown->subscribe()),
                                        asio::use_future);
            }
            if (c.sender_gone) {
                shutdown.reset();
            } else {
                shutdown->send(1);
            }
            ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "round " << round;
            EXPECT_TRUE(served.get()) << "round " << round;
        }
    }
}

// The handed-over stream against Asio's own TLS client: large frames both
// ways, a frame given as header and payload, and each way a connection ends.
TEST(TlsListener, HandedOverStreamCarriesDataAndEndsCleanly) {
    Runtime rt;
    Lab lab;
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls);
    ASSERT_TRUE(listener);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), (*listener)->local_address().port());

    enum class End { peer_notifies, peer_vanishes, peer_resets, hub_notifies };
    struct Case {
        std::string name;
        End end;
    };
    const std::vector<Case> cases = {{"the peer sends its close notification", End::peer_notifies},
                                     {"the peer goes away without one", End::peer_vanishes},
                                     {"the peer resets the connection", End::peer_resets},
                                     {"the hub closes", End::hub_notifies}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedOver pair(rt.io, **listener, at);
        ASSERT_TRUE(pair.connection);
        auto& client = pair.client;
        auto& connection = pair.connection;
        auto on_hub = [&](auto body) {
            auto done = asio::co_spawn(connection->stream.get_executor(), body(), asio::use_future);
            EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
            return done.get();
        };

        // 200 KB each way: many records, partial writes, reads ahead.
        std::string sent(200 * 1024, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
        // The client writes and reads on a thread of its own while the hub
        // does the other side.
        auto client_wrote = std::async(std::launch::async, [&] { return asio::write(client, asio::buffer(sent)); });
        const auto received = on_hub([&]() -> asio::awaitable<std::string> {
            std::string bytes(sent.size(), '\0');
            auto [ec, n] = co_await asio::async_read(connection->stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            co_return bytes;
        });
        EXPECT_EQ(received, sent);
        EXPECT_EQ(client_wrote.get(), sent.size());
        const std::string header = "frame:";
        std::string echoed(header.size() + sent.size(), '\0');
        auto client_read = std::async(std::launch::async, [&] { return asio::read(client, asio::buffer(echoed)); });
        const auto written = on_hub([&]() -> asio::awaitable<std::size_t> {
            const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(sent)};
            auto [ec, n] = co_await asio::async_write(connection->stream, frame, asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            co_return n;
        });
        EXPECT_EQ(written, header.size() + sent.size());
        EXPECT_EQ(client_read.get(), echoed.size());
        EXPECT_EQ(echoed, header + sent);

        auto read_on_hub = [&] {
            return on_hub([&]() -> asio::awaitable<boost::system::error_code> {
                char byte;
                auto [ec, n] = co_await connection->stream.async_read_some(asio::buffer(&byte, 1),
                                                                           asio::as_tuple(asio::use_awaitable));
                co_return ec;
            });
        };
        if (c.end == End::peer_notifies) {
            // Asio's client waits for the answering notification, which the
            // hub does not send: it ends once the hub lets the connection go.
            auto client_shut = std::async(std::launch::async, [&] {
                boost::system::error_code ignored;
                client.shutdown(ignored);
            });
            EXPECT_EQ(read_on_hub(), asio::error::eof);
            connection.reset();
            EXPECT_EQ(client_shut.wait_for(10s), std::future_status::ready);
        } else if (c.end == End::peer_vanishes) {
            client.next_layer().close();
            EXPECT_EQ(read_on_hub(), asio::ssl::error::stream_truncated);
            // Writing to a peer that is gone fails; it raises no SIGPIPE,
            // which would end this test program.
            const auto failed = on_hub([&]() -> asio::awaitable<boost::system::error_code> {
                boost::system::error_code ec;
                for (int i = 0; i < 50 && !ec; ++i) {
                    auto [write_ec, n] = co_await asio::async_write(connection->stream, asio::buffer(sent),
                                                                    asio::as_tuple(asio::use_awaitable));
                    ec = write_ec;
                }
                co_return ec;
            });
            EXPECT_TRUE(failed);
        } else if (c.end == End::peer_resets) {
            client.next_layer().set_option(asio::socket_base::linger(true, 0));
            client.next_layer().close();
            EXPECT_EQ(read_on_hub(), asio::error::connection_reset);
        } else {
            const auto shut = on_hub([&]() -> asio::awaitable<boost::system::error_code> {
                auto [ec] = co_await connection->stream.next_layer().async_shutdown(asio::as_tuple(asio::use_awaitable));
                co_return ec;
            });
            EXPECT_FALSE(shut) << shut.message();
            char byte;
            boost::system::error_code ec;
            client.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_EQ(ec, asio::error::eof);
        }
    }
}

// One watch meets every connection's upgrade deadline in turn: those that
// became WebSockets stay open, the others fail with the reason, and a
// connection handed over after the watch had nothing left is met as well.
TEST(TlsListener, UpgradeDeadlinesAreMetInTurnAndAfterAnIdleSpell) {
    Runtime rt;
    Lab lab;
    TlsListenerLimits limits;
    limits.upgrade_deadline = 300ms;
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, limits);
    ASSERT_TRUE(listener);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), (*listener)->local_address().port());
    using Client = asio::ssl::stream<tcp::socket>;
    asio::io_context client_io;
    asio::ssl::context client_tls(asio::ssl::context::tlsv13_client);

    struct Link {
        std::unique_ptr<Client> client;
        std::unique_ptr<Handshaken> connection;
    };
    auto connect = [&]() {
        Link link{std::make_unique<Client>(client_io, client_tls), nullptr};
        link.client->next_layer().connect(at);
        link.client->handshake(Client::client);
        auto handed = asio::co_spawn(rt.io, (*listener)->next_connection(), asio::use_future);
        EXPECT_EQ(handed.wait_for(10s), std::future_status::ready);
        link.connection = handed.get();
        return link;
    };
    auto read_ends = [](Handshaken& connection) {
        auto read = asio::co_spawn(
            connection.stream.get_executor(),
            [&connection]() -> asio::awaitable<boost::system::error_code> {
                char byte;
                auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(&byte, 1),
                                                                          asio::as_tuple(asio::use_awaitable));
                co_return ec;
            },
            asio::use_future);
        EXPECT_EQ(read.wait_for(10s), std::future_status::ready);
        return read.get();
    };

    // The first becomes a WebSocket; its deadline falls due before the others'.
    auto upgraded = connect();
    ASSERT_TRUE(upgraded.connection);
    upgraded.connection->peer.conn->websocket = true;
    std::vector<Link> plain;
    for (int i = 0; i < 3; ++i) {
        plain.push_back(connect());
        ASSERT_TRUE(plain.back().connection);
    }
    for (auto& link : plain) EXPECT_EQ(read_ends(*link.connection), make_error_code(CloseReason::not_websocket_in_time));
    EXPECT_EQ(upgraded.connection->peer.conn->close_reason(), CloseReason::open);

    // Nothing is watched now; a new hand-over is met all the same.
    auto late = connect();
    ASSERT_TRUE(late.connection);
    EXPECT_EQ(read_ends(*late.connection), make_error_code(CloseReason::not_websocket_in_time));
    EXPECT_EQ(upgraded.connection->peer.conn->close_reason(), CloseReason::open);
}

// The reading tests run on a context shared by two threads (each connection
// on a strand) and on one marked single-threaded (on the context's executor).
// Each starts with a listener on loopback, on the kind of context it names.
class TlsListenerThreads : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        rt = std::make_unique<Runtime>(GetParam());
        auto started = start_tls_listener(bind_on(rt->io, "127.0.0.1"), lab.tls);
        ASSERT_TRUE(started);
        listener = std::move(*started);
        at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->local_address().port());
    }

    // Declared first, ended last: the listener lets go of its state while
    // its context is still there.
    std::unique_ptr<Runtime> rt;
    Lab lab;
    std::unique_ptr<TlsListener> listener;
    tcp::endpoint at;
};
INSTANTIATE_TEST_SUITE_P(Contexts, TlsListenerThreads, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OneMarkedThread") : std::string("TwoThreads");
                         });

// Records in every way they arrive: one at a time while the hub waits, several
// sent before the hub reads (one receive may hold them all), records larger
// than what one receive takes, and records read one by one as fast as the
// client sends them (each receive that came back short waits for the next
// arrival instead of trying the socket first, and must still see it).
TEST_P(TlsListenerThreads, RecordsArrivingAloneTogetherAndLarge) {

    enum class Order { hub_waits_for_each, all_sent_first, read_while_sent };
    struct Case {
        std::string name;
        std::vector<std::size_t> records;
        Order order;
    };
    std::vector<std::size_t> mixed;
    for (std::size_t i = 0; i < 400; ++i) mixed.push_back(i % 50 == 0 ? 5000 : 40 + (i * 37) % 400);
    const std::vector<Case> cases = {
        {"small records, the hub waiting for each", std::vector<std::size_t>(20, 300), Order::hub_waits_for_each},
        {"small records sent before the hub reads", std::vector<std::size_t>(8, 120), Order::all_sent_first},
        {"records larger than one receive", {3000, 2048, 2049, 9000, 16384}, Order::hub_waits_for_each},
        {"large and small sent before the hub reads", {5000, 10, 7000, 1, 300}, Order::all_sent_first},
        {"small records read one by one as they are sent", std::vector<std::size_t>(500, 200), Order::read_while_sent},
        {"small and large records read one by one as they are sent", mixed, Order::read_while_sent},
    };
    auto record = [](std::size_t number, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (number * 7 + i) % 26);
        return bytes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedOver pair(rt->io, *listener, at, true);
        ASSERT_TRUE(pair.connection);
        auto& client = pair.client;
        auto& connection = pair.connection;
        auto read_on_hub = [&](std::size_t size) {
            return asio::co_spawn(
                connection->stream.get_executor(),
                [&connection, size]() -> asio::awaitable<std::string> {
                    std::string bytes(size, '\0');
                    auto [ec, n] = co_await asio::async_read(connection->stream, asio::buffer(bytes),
                                                             asio::as_tuple(asio::use_awaitable));
                    EXPECT_FALSE(ec) << ec.message();
                    bytes.resize(n);
                    co_return bytes;
                },
                asio::use_future);
        };
        if (c.order == Order::hub_waits_for_each) {
            for (std::size_t i = 0; i < c.records.size(); ++i) {
                auto read = read_on_hub(c.records[i]);
                const auto sent = record(i, c.records[i]);
                asio::write(client, asio::buffer(sent));
                ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(read.get(), sent) << "record " << i;
            }
        } else if (c.order == Order::all_sent_first) {
            std::string all;
            for (std::size_t i = 0; i < c.records.size(); ++i) {
                const auto sent = record(i, c.records[i]);
                asio::write(client, asio::buffer(sent));
                all += sent;
            }
            auto read = read_on_hub(all.size());
            ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(read.get(), all);
        } else {
            // One task on the hub reads each record on its own, a new read
            // right after the last, while the client writes them all.
            auto reads = asio::co_spawn(
                connection->stream.get_executor(),
                [&connection, &c]() -> asio::awaitable<std::vector<std::string>> {
                    std::vector<std::string> got;
                    for (const auto size : c.records) {
                        std::string bytes(size, '\0');
                        auto [ec, n] = co_await asio::async_read(connection->stream, asio::buffer(bytes),
                                                                 asio::as_tuple(asio::use_awaitable));
                        EXPECT_FALSE(ec) << ec.message();
                        bytes.resize(n);
                        got.push_back(std::move(bytes));
                        if (ec) break;
                    }
                    co_return got;
                },
                asio::use_future);
            for (std::size_t i = 0; i < c.records.size(); ++i) asio::write(client, asio::buffer(record(i, c.records[i])));
            ASSERT_EQ(reads.wait_for(10s), std::future_status::ready);
            const auto got = reads.get();
            ASSERT_EQ(got.size(), c.records.size());
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], record(i, c.records[i])) << "record " << i;
        }
    }
}

// A WebSocket over the PC listener's stream hands the route each message
// whole: texts and binaries, larger than one receive, sent in fragments,
// empty; one over the route's limit ends the connection with "too big".
TEST_P(TlsListenerThreads, WebSocketMessagesReachTheRouteWhole) {
    const auto port = at.port();
    constexpr std::size_t limit = 4096;
    std::promise<boost::system::error_code> last_error;
    auto router = std::make_shared<Router>();
    router->get("/echo", [&](const HttpRequest&, const ConnectionInfo&, const PathParams&) -> asio::awaitable<RouteAnswer> {
        Upgrade upgrade;
        upgrade.read_message_max = limit;
        upgrade.on_upgraded = [&](std::unique_ptr<WebSocket> socket) {
            if (!socket) return;
            std::shared_ptr<WebSocket> ws = std::move(socket);
            asio::co_spawn(
                ws->executor(),
                [ws, &last_error]() -> asio::awaitable<void> {
                    for (;;) {
                        auto frame = co_await ws->read();
                        if (frame.error) {
                            EXPECT_TRUE(frame.data.empty());
                            last_error.set_value(frame.error);
                            co_return;
                        }
                        auto answer = std::string(frame.text ? "text:" : "binary:") + frame.data;
                        co_await ws->write_text(std::move(answer));
                    }
                },
                asio::detached);
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    });
    auto shutdown = std::make_shared<ShutdownSender>(0);
    auto served = asio::co_spawn(rt->io, serve_tls(std::move(listener), router, shutdown->subscribe()), asio::use_future);

    namespace websocket = boost::beast::websocket;
    asio::io_context client_io;
    asio::ssl::context client_tls(asio::ssl::context::tlsv13_client);
    websocket::stream<asio::ssl::stream<tcp::socket>> client(client_io, client_tls);
    client.next_layer().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.next_layer().handshake(asio::ssl::stream_base::client);
    client.handshake("127.0.0.1", "/echo");

    auto pattern = [](std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
        return bytes;
    };
    auto answer = [&] {
        boost::beast::flat_buffer buffer;
        client.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    };
    struct Case {
        std::string name;
        bool text;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"a short text", true, {"hello"}},
        {"an empty text", true, {""}},
        {"a binary larger than one receive", false, {pattern(3000)}},
        {"a text in three fragments", true, {"one ", pattern(1500), " three"}},
        {"a binary at the limit", false, {pattern(limit)}},
        // A read first takes what an empty string holds without allocating,
        // then the rest of the message.
        {"a text as long as the first read", true, {pattern(15)}},
        {"a text one byte longer", true, {pattern(16)}},
        {"a text whose first fragment is one byte", true, {"x", pattern(40), "y"}},
        {"a text whose first fragment is empty", true, {"", pattern(20)}},
        {"a short text after a large binary", true, {"after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.text(c.text);
        std::string whole;
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            client.write_some(i + 1 == c.fragments.size(), asio::buffer(c.fragments[i]));
            whole += c.fragments[i];
        }
        EXPECT_EQ(answer(), (c.text ? "text:" : "binary:") + whole);
    }

    client.text(true);
    client.write(asio::buffer(pattern(limit + 1)));
    boost::system::error_code ec;
    boost::beast::flat_buffer rest;
    client.read(rest, ec);
    // The hub drops the connection with the rest of the message unread, so
    // the peer's reset may beat the client's own closing of the socket.
    const bool reset_after_close = ec == asio::error::not_connected || ec == asio::error::connection_reset;
    EXPECT_TRUE(ec == websocket::error::closed || reset_after_close) << ec.message();
    if (ec == websocket::error::closed) {
        EXPECT_EQ(client.reason().code, websocket::close_code::too_big);
    }
    auto ended = last_error.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), websocket::error::message_too_big);

    shutdown->send(1);
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

// A read waiting for the peer ends at once when its task is cancelled, and
// the connection still carries data afterwards.
TEST_P(TlsListenerThreads, WaitingReadEndsWhenCancelled) {
    HandedOver pair(rt->io, *listener, at);
    ASSERT_TRUE(pair.connection);
    auto& client = pair.client;
    auto& connection = pair.connection;
    const auto ex = connection->stream.get_executor();

    // Twice: a cancelled read leaves the session able to read again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        asio::cancellation_signal signal;
        std::promise<boost::system::error_code> ended;
        auto started = std::make_shared<std::promise<void>>();
        auto started_future = started->get_future();
        asio::post(ex, [&, started] {
            char byte;
            connection->stream.async_read_some(
                asio::buffer(&byte, 1),
                asio::bind_cancellation_slot(signal.slot(), [&ended](boost::system::error_code ec, std::size_t) {
                    ended.set_value(ec);
                }));
            started->set_value();
        });
        ASSERT_EQ(started_future.wait_for(10s), std::future_status::ready);
        asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), asio::error::operation_aborted);
    }

    const std::string sent = "still open";
    std::string got(sent.size(), '\0');
    auto read = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec, n] =
                co_await asio::async_read(connection->stream, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
            co_return ec;
        },
        asio::use_future);
    asio::write(client, asio::buffer(sent));
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(read.get());
    EXPECT_EQ(got, sent);
}

// Given executors, accepted connections live on each in turn, handshake there
// and carry data there: on a strand of a context that two threads run, on the
// context's own executor where one marked thread runs it.
TEST(TlsListener, ConnectionsLiveOnTheGivenExecutorsInTurn) {
    Runtime rt;
    Lab lab;
    const auto holders = lab.tls.use_count();
    Runtime shared_home(2);
    Runtime own_home(1);
    const std::array<Runtime*, 2> homes{&shared_home, &own_home};
    auto listener = start_tls_listener(bind_on(rt.io, "127.0.0.1"), lab.tls, {},
                                       {shared_home.io.get_executor(), own_home.io.get_executor()});
    ASSERT_TRUE(listener);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), (*listener)->local_address().port());

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        HandedOver pair(rt.io, **listener, at);
        ASSERT_TRUE(pair.connection);
        auto& client = pair.client;
        auto& connection = pair.connection;
        auto& home = homes[static_cast<std::size_t>(i % 2)]->io;
        auto ex = connection->stream.get_executor();
        EXPECT_EQ(&asio::query(ex, asio::execution::context), &static_cast<asio::execution_context&>(home));
        EXPECT_EQ(ex.target<asio::strand<NeverBlocking>>() != nullptr, i % 2 == 0);
        EXPECT_EQ(ex.target<NeverBlocking>() != nullptr, i % 2 == 1);

        const std::string sent = "state " + std::to_string(i);
        asio::write(client, asio::buffer(sent));
        auto read = asio::co_spawn(
            ex,
            [&connection, &home, size = sent.size()]() -> asio::awaitable<std::string> {
                std::string bytes(size, '\0');
                auto [ec, n] = co_await asio::async_read(connection->stream, asio::buffer(bytes),
                                                         asio::as_tuple(asio::use_awaitable));
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(&asio::query(co_await asio::this_coro::executor, asio::execution::context),
                          &static_cast<asio::execution_context&>(home));
                co_return bytes;
            },
            asio::use_future);
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(read.get(), sent);
    }
    // The listener's tasks end on running contexts before any context goes:
    // its state holds an acceptor of one context and its pending accept a
    // socket of another, so no order of destroying them with work still
    // queued is safe.
    listener->reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lab.tls.use_count() > holders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lab.tls.use_count(), holders) << "the listener's state outlived it";
}

// Without a strand, a wake-up given on the connection's own thread still
// queues the waiter: resumed inside send(), it would find the cell's lock
// held by the sender.
TEST(TlsListener, WakeUpOnASingleThreadedConnectionIsNotRunInline) {
    Runtime rt(1);
    const auto ex = connection_strand(rt.io.get_executor());
    ASSERT_NE(ex.target<NeverBlocking>(), nullptr);
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    std::mutex order_lock;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_lock);
        order.push_back(std::move(what));
    };
    auto woke = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<int> {
            note("waiting");
            if (!co_await rx.changed()) co_return -1;
            note("woke");
            co_return rx.borrow_and_update();
        },
        asio::use_future);
    auto sent = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            tx.send(7);
            note("send returned");
            co_return;
        },
        asio::use_future);
    ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(woke.get(), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"waiting", "send returned", "woke"}));
}

// The per-address rules need a peer that is not loopback: the scenario runs in
// a child process inside a network namespace of its own, with 198.51.100.7 on
// its loopback device. The child's exit status counts its failures.
int per_address_rules_in_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return 100;
    if (std::system("ip link set lo up && ip addr add 198.51.100.7/32 dev lo") != 0) return 101;
    int failures = 0;
    {
        Runtime rt;
        Lab lab;
        TlsListenerLimits limits;
        limits.upgrade_deadline = 60s;
        auto listener = start_tls_listener(bind_on(rt.io, "0.0.0.0"), lab.tls, limits);
        if (!listener) return 102;
        const tcp::endpoint at(asio::ip::make_address("198.51.100.7"), (*listener)->local_address().port());
        auto from_lan = [&](asio::io_context& io) {
            tcp::socket s(io);
            s.open(tcp::v4());
            s.bind({asio::ip::make_address("198.51.100.7"), 0});
            s.connect(at);
            return s;
        };

        // Four silent handshakes from one address; the fifth is closed at once.
        asio::io_context client_io;
        std::vector<tcp::socket> silent;
        for (int i = 0; i < 4; ++i) silent.push_back(from_lan(client_io));
        std::this_thread::sleep_for(100ms);
        auto fifth = from_lan(client_io);
        if (!closed_within(fifth, 500ms)) ++failures;
        if (closed_within(silent.front(), 200ms)) ++failures;
        silent.clear();
        std::this_thread::sleep_for(100ms);

        // Seventeen handshaken connections: the first one is told it was the oldest.
        asio::ssl::context client_tls(asio::ssl::context::tls_client);
        client_tls.set_verify_mode(asio::ssl::verify_none);
        std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> clients;
        std::vector<std::unique_ptr<Handshaken>> handed;
        for (int i = 0; i < 17; ++i) {
            clients.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(from_lan(client_io), client_tls));
            boost::system::error_code ec;
            clients.back()->handshake(asio::ssl::stream_base::client, ec);
            if (ec) return 103;
            auto next = asio::co_spawn(rt.io, (*listener)->next_connection(), asio::use_future);
            if (next.wait_for(5s) != std::future_status::ready) return 104;
            handed.push_back(next.get());
        }
        auto read_first = asio::co_spawn(
            handed.front()->stream.get_executor(),
            [&]() -> asio::awaitable<boost::system::error_code> {
                char byte;
                auto [ec, n] = co_await handed.front()->stream.async_read_some(asio::buffer(&byte, 1),
                                                                               asio::as_tuple(asio::use_awaitable));
                co_return ec;
            },
            asio::use_future);
        if (read_first.wait_for(5s) != std::future_status::ready) return 105;
        const auto ec = read_first.get();
        if (ec.message() != "too many connections from this address; this was the oldest") ++failures;
        if (ec.default_error_condition() !=
            boost::system::errc::make_error_condition(boost::system::errc::connection_aborted)) {
            ++failures;
        }
        if (handed[1]->peer.conn->close_reason() != CloseReason::open) ++failures;
    }
    return failures;
}

TEST(TlsListener, PerAddressHandshakesAndTheOldestConnectionInANamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(per_address_rules_in_namespace());
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv::hub
