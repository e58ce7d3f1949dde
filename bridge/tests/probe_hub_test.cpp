/*
 * Runs the hub probe against one proper hub and a range of peers that fail it, and checks the
 * exact error text and whether the failure counts as unreachable. Each probe is a coroutine driven
 * to its end on a Runtime, while the peer lives on another thread, in an openssl child process or
 * as a bare listening socket. That flag separates the two groups of failures: it is expected when
 * no TCP connection came about, and not when a peer was connected but did not prove to be a lab.
 * Splitting an address into host and port is checked on its own at the end.
 */
#include "kiv/bridge/probe_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixtures.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Runtime;
using testing::TestHub;
using testing::TestLab;
using security::testing::Child;

// Half a second for each limit lets the tests with a silent peer end quickly, well inside the 30
// seconds that Runtime::run allows.
const HubLimits short_limits{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};

// Folds two layers into one result: the outer optional is empty if the task missed the deadline of
// Runtime::run, which has then already failed the test, and the inner result is the probe's own.
kiv::Result<ProbedLab> probe(Runtime& runtime, const std::string& address, HubLimits limits = {}) {
    auto answer = runtime.run(probe_hub(address, limits));
    if (!answer) return kiv::fail("the probe did not end");
    return *answer;
}

// `openssl s_server -tls1_3` (or another version) presenting what it is given.
struct OpensslServer {
    Child child;
    unsigned short port = 0;

    // A constructor cannot stop the test, so a server that did not start leaves port at 0, and the
    // test has to check for that before it probes.
    explicit OpensslServer(const std::vector<std::string>& options) : child(argv(options)) {
        if (!child.wait_for_line("ACCEPT ")) {
            ADD_FAILURE() << "s_server did not start: " << child.output();
            return;
        }
        const auto at = child.output().find("ACCEPT 127.0.0.1:");
        // The searched text is 17 characters long, so at + 17 is the first digit of the port, and
        // stoi stops at the first character that is not a digit.
        port = static_cast<unsigned short>(std::stoi(child.output().substr(at + 17)));
    }
    // Static because it runs in the initializer of child, before the rest of the object is set up.
    // Port 0 lets openssl choose a free port, which the constructor then reads from its output.
    static std::vector<std::string> argv(const std::vector<std::string>& options) {
        std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "4"};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(ProbeHub, LearnsTheLabFromItsHubTheSameWayEachTime) {
    TestLab lab;
    TestHub hub(lab);
    Runtime runtime;

    const auto first = probe(runtime, hub.address());
    ASSERT_TRUE(first.has_value()) << first.error().full_text();
    const auto second = probe(runtime, hub.address());
    ASSERT_TRUE(second.has_value()) << second.error().full_text();

    EXPECT_EQ(first->ca_pem, second->ca_pem);
    // The expected digest comes from the lab's own DER bytes, not from anything the probe
    // returned.
    EXPECT_EQ(first->digest, security::cert_fingerprint(lab.ca.cert_der));
    EXPECT_EQ(first->fingerprint, security::short_fingerprint(first->digest));
    EXPECT_EQ(first->fingerprint.size(), 39u);
    // The authority's own certificate, every line ended by CR LF.
    EXPECT_EQ(security::load_certificate_pem(first->ca_pem).value_or(security::Der{}), lab.ca.cert_der);
    EXPECT_TRUE(first->ca_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
    EXPECT_TRUE(first->ca_pem.ends_with("\r\n-----END CERTIFICATE-----\r\n"));
    // Walks the PEM line by line. The BEGIN line has 27 characters, so its LF is at 28, the length
    // check sees 28 - 1 - 0 = 27, and the next line starts at 29.
    std::size_t line_start = 0;
    for (std::size_t at = 0; at < first->ca_pem.size(); ++at) {
        if (first->ca_pem[at] != '\n') continue;
        // Stops at an empty line, and keeps at - 1 below from reaching before the start of the
        // line.
        ASSERT_GT(at, line_start);
        EXPECT_EQ(first->ca_pem[at - 1], '\r') << "line ending at " << at;
        EXPECT_LE(at - 1 - line_start, 64u);
        line_start = at + 1;
    }
    // Holds only if the text ends with a line feed, so there is no unfinished last line that the
    // loop skipped.
    EXPECT_EQ(line_start, first->ca_pem.size());

    // Two handshakes per probe and not one byte of application data.
    EXPECT_TRUE(testing::eventually([&] { return hub.handshakes() == 4; }));
    // Checked after the wait for four handshakes, two for each of the two probes. The hub counts
    // on its own thread, so the count may trail the end of the probe.
    EXPECT_EQ(hub.bytes_received(), 0u);
}

TEST(ProbeHub, HubReachedByNameTriesEveryAddress) {
    // "localhost" may resolve to ::1 first, where nothing listens; the
    // hub on 127.0.0.1 is still found.
    TestLab lab;
    TestHub hub(lab);
    Runtime runtime;
    const auto found = probe(runtime, "localhost:" + std::to_string(hub.port()));
    ASSERT_TRUE(found.has_value()) << found.error().full_text();
    EXPECT_EQ(found->digest, security::cert_fingerprint(lab.ca.cert_der));
}

// The holder closes on return, so nothing listens on the port any more and a connection to it is
// refused.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return holder.local_endpoint().port();
}

TEST(ProbeHub, PeersThatAreNotLabs) {
    TestLab lab;
    // Writes the wrong-name-hub.crt and .key files that the third row presents.
    lab.python_certificate("wrong-name-hub", "wrong-name-server");
    Runtime runtime;

    struct Row {
        std::string name;
        std::vector<std::string> server;  // openssl s_server options
        std::string expected_prefix;      // our words
        std::string expected_reason;      // the TLS library's, as observed
    };
    const std::string mismatch = std::string(other_authority_text) + ": TLS handshake with the hub failed: ";
    // Each row departs from a proper hub in one respect: no authority in the chain, an authority
    // that did not issue the certificate, the right authority but another name, and a correct
    // chain offered over TLS 1.2 only.
    const std::vector<Row> rows = {
        {"one certificate alone",
         {"-tls1_3", "-cert", lab.path("hub.crt"), "-key", lab.path("hub.key")},
         std::string(not_a_lab_text), ""},
        {"hub certificate with an unrelated authority",
         {"-tls1_3", "-cert", lab.path("hub.crt"), "-key", lab.path("hub.key"), "-cert_chain", lab.path("other-ca.crt")},
         mismatch, "certificate verify failed (SSL routines)"},
        {"a certificate of the lab not valid for the hub's name",
         {"-tls1_3", "-cert", lab.path("wrong-name-hub.crt"), "-key", lab.path("wrong-name-hub.key"), "-cert_chain",
          lab.path("ca.crt")},
         mismatch, "certificate verify failed (SSL routines)"},
        {"TLS 1.2 only",
         {"-tls1_2", "-cert", lab.path("hub.crt"), "-key", lab.path("hub.key"), "-cert_chain", lab.path("ca.crt")},
         "TLS handshake with the hub failed: ", "tlsv1 alert protocol version (SSL routines)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row, ended with the loop body, so no row meets the certificates of
        // another.
        OpensslServer server(row.server);
        ASSERT_NE(server.port, 0);
        const auto answer = probe(runtime, server.address());
        ASSERT_FALSE(answer.has_value());
        const std::string text = answer.error().full_text();
        EXPECT_EQ(text, row.expected_prefix + row.expected_reason);
        EXPECT_FALSE(kiv::is_unreachable(answer.error())) << text;
    }
}

// A TCP server of the test's own that answers with `reply` (or stays
// silent when it is empty) and keeps the connection open.
class PlainServer {
public:
    // The reply goes out right after the accept, without reading anything the client sent.
    explicit PlainServer(std::string reply)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), reply_(std::move(reply)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                for (;;) {
                    auto [failure, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                    if (failure) co_return;
                    if (!reply_.empty()) {
                        co_await asio::async_write(socket, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
                    }
                    // Keeps the socket alive past this round of the loop; destroyed here, it would
                    // close and the client would see an end instead of silence.
                    held_.push_back(std::move(socket));
                }
            },
            asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread must have left run() before the sockets and io_ are destroyed. It is started in
    // every successful construction, so it can be joined without a check.
    ~PlainServer() {
        io_.stop();
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string reply_;
    unsigned short port_ = 0;
    std::vector<tcp::socket> held_;
    std::thread thread_;
};

TEST(ProbeHub, ConnectionFailuresAndLimits) {
    Runtime runtime;
    const unsigned short closed = free_port();
    {
        SCOPED_TRACE("a refused port");
        const auto answer = probe(runtime, "127.0.0.1:" + std::to_string(closed));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().full_text(),
                  "could not reach the hub at 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
        EXPECT_TRUE(kiv::is_unreachable(answer.error()));
    }
    {
        SCOPED_TRACE("a name whose every address refuses keeps the last failure");
        // The message is expected to carry the address as given, localhost, and not the numeric
        // address it resolved to.
        const auto answer = probe(runtime, "localhost:" + std::to_string(closed));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().full_text(),
                  "could not reach the hub at localhost:" + std::to_string(closed) + ": Connection refused");
        EXPECT_TRUE(kiv::is_unreachable(answer.error()));
    }
    {
        SCOPED_TRACE("plain HTTP instead of a handshake");
        // The client reads this text where it expects a TLS record, which OpenSSL reports as a
        // wrong version number.
        PlainServer http("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
        const auto answer = probe(runtime, http.address(), short_limits);
        ASSERT_FALSE(answer.has_value());
        const std::string text = answer.error().full_text();
        EXPECT_EQ(text, "TLS handshake with the hub failed: wrong version number (SSL routines)");
        EXPECT_FALSE(kiv::is_unreachable(answer.error()));
    }
    {
        SCOPED_TRACE("a server that accepts and never answers");
        // With an empty reply the connection is accepted and held, so the time runs out in the
        // handshake and the hub does not count as unreachable.
        PlainServer silent("");
        const auto answer = probe(runtime, silent.address(), short_limits);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().full_text(), "timed out in the TLS handshake");
        EXPECT_FALSE(kiv::is_unreachable(answer.error()));
    }
}

TEST(ProbeHub, ListenerThatNeverAcceptsTimesOutAsUnreachable) {
    // Backlog 0 and no accept: once its queue is full, further connection
    // attempts get no answer at all.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the system picks the port; getsockname below writes it into at
    // for the fillers and the probe.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    std::vector<int> fillers;
    // On Linux a backlog of 0 still lets a connection into the queue, so several attempts are made
    // to fill it before the probe comes.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a blocking connect would hang the test as soon as the queue is
        // full.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at);
        fillers.push_back(filler);
    }
    Runtime runtime;
    // The port in at is in network byte order and has to be turned round before it is printed.
    const auto answer = probe(runtime, "127.0.0.1:" + std::to_string(ntohs(at.sin_port)), short_limits);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().full_text(), "timed out reaching the hub");
    EXPECT_TRUE(kiv::is_unreachable(answer.error()));
    // Closed only now, so that the fillers' attempts stand for as long as the probe runs.
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
}

// The rows fix the rules: the last colon divides, brackets around an IPv6 host are dropped, and
// with no colon the port is empty. The port is not checked here, so "+8000" comes through
// unchanged.
TEST(ConnectHub, SplitsHostAndPort) {
    const struct {
        std::string address, host, port;
    } rows[] = {
        {"192.168.1.10:7400", "192.168.1.10", "7400"},
        {"[fe80::2]:7401", "fe80::2", "7401"},
        {"lab-pc::7400", "lab-pc:", "7400"},
        {"lab-pc:+8000", "lab-pc", "+8000"},
        {"lab-pc", "lab-pc", ""},
    };
    for (const auto& row : rows) {
        const HostPort split = split_host_port(row.address);
        EXPECT_EQ(split.host, row.host) << row.address;
        EXPECT_EQ(split.port, row.port) << row.address;
    }
}

}  // namespace
}  // namespace kiv::bridge
