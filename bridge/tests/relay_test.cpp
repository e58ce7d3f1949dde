/*
 * Each test runs a real accept loop on loopback, with consoles on one side and a TestHub behind
 * TLS on the other, and judges it by what the sockets return, what the hub counted, how many slots
 * are free and what was logged. Lab, hub and runtime are built before the Bridge, so the Bridge is
 * destroyed while the runtime that drives its accept loop still exists. A completed echo proves
 * that a relay is up and holds its slot, so such state is checked directly. What follows from a
 * close happens on the runtime's side and is polled with eventually.
 */
#include "kiv/bridge/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixtures.hpp"
#include "kiv/common/log.hpp"

namespace kiv::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::CapturedStdout;
using testing::HubBehaviour;
using testing::RawClient;
using testing::Runtime;
using testing::TestHub;
using testing::TestLab;

// accept_consoles on 127.0.0.1 port 0, relaying to `hub_address` with the
// configuration that trusts `authority_pem` alone.
class Bridge {
public:
    Bridge(Runtime& runtime, const std::string& hub_address, const std::string& authority_pem,
           RelayOptions options = {})
        : listener_(runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          slots_(ConsoleSlots::make()) {
        auto config = security::client_config_for_lab(authority_pem);
        if (!config) {
            // A constructor cannot use the ASSERT macros, which return a value-less result, so the
            // failure is recorded and accepting_ stays without a state.
            ADD_FAILURE() << config.error().full_text();
            return;
        }
        // The future is how the destructor learns that the coroutine has finished.
        accepting_ = asio::co_spawn(runtime.io(), accept_consoles(listener_, slots_, hub_address, *config, options),
                                    asio::use_future);
    }
    // The accept loop ends once its listener is closed; it must have ended
    // before the listener goes.
    ~Bridge() {
        // Posted to the acceptor's executor so that the test's thread does not touch the acceptor
        // while the accept loop may be using it.
        asio::post(listener_.get_executor(), [this] {
            boost::system::error_code ignored;
            listener_.close(ignored);
        });
        // Waiting on a future without a state is undefined, hence valid() first: it is false when
        // the constructor gave up on the configuration.
        if (accepting_.valid() && accepting_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ADD_FAILURE() << "the accept loop did not end";
    }
    unsigned short port() const { return listener_.local_endpoint().port(); }
    const ConsoleSlots& slots() const { return *slots_; }

private:
    tcp::acceptor listener_;
    std::shared_ptr<ConsoleSlots> slots_;
    // Unlike a future from std::async, this one does not block when destroyed, so the wait has to
    // be explicit.
    std::future<void> accepting_;
};

// The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low eight bits of each generated number.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

TEST(Relay, CopiesEveryByteBothWaysForSeveralConsolesAtOnce) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    Runtime runtime;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    Bridge bridge(runtime, hub.address(), lab.ca.cert_pem);

    // Larger than one relay buffer, in pieces of several sizes, every byte
    // value included.
    std::vector<std::unique_ptr<RawClient>> consoles;
    for (int i = 0; i < 3; ++i) consoles.push_back(std::make_unique<RawClient>(bridge.port()));
    std::size_t total = 0;
    for (unsigned round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < consoles.size(); ++i) {
            // Sizes run from 1, 8 and 15 bytes in round 0 to 45,001, 45,008 and 45,015 in round 5.
            // Each seed is used once, so a piece delivered to the wrong console would not match.
            const std::string piece = random_bytes(1 + round * 9000 + i * 7, round * 10 + static_cast<unsigned>(i));
            ASSERT_TRUE(consoles[i]->send(piece));
            EXPECT_EQ(consoles[i]->read_exactly(piece.size()), piece) << "round " << round << " console " << i;
            total += piece.size();
        }
    }
    // The three pieces of a round add up to 24 + 27,000 * round, which makes 405,144 bytes over
    // six rounds. Equality rules out duplicated bytes as well as lost ones.
    EXPECT_EQ(hub.bytes_received(), total);
    EXPECT_EQ(bridge.slots().free(), console_slot_count - consoles.size());

    // A console that goes away gives its slot back.
    consoles.clear();
    EXPECT_TRUE(testing::eventually([&] { return bridge.slots().free() == console_slot_count; }));
}

TEST(Relay, HalfClosedConsoleStillGetsTheWholeAnswer) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::answer);
    Runtime runtime;
    Bridge bridge(runtime, hub.address(), lab.ca.cert_pem);

    RawClient console(bridge.port());
    ASSERT_TRUE(console.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Ends only the sending direction. A relay that took this for the end of the whole session
    // would cut off the answer still to come.
    console.shutdown_write();
    EXPECT_EQ(console.read_to_end(), testing::answer_text());
    EXPECT_TRUE(testing::eventually([&] { return bridge.slots().free() == console_slot_count; }));
}

// The two bridges have their own listeners and slots and share just the runtime. The kept console
// talks before and after the other one ends, so a relay whose end disturbed the runtime would show
// here.
TEST(Relay, HubThatClosesEndsOnlyItsConsole) {
    TestLab lab;
    TestHub echo(lab, HubBehaviour::echo);
    TestHub greeter(lab, HubBehaviour::greet_close);
    Runtime runtime;
    Bridge to_echo(runtime, echo.address(), lab.ca.cert_pem);
    Bridge to_greeter(runtime, greeter.address(), lab.ca.cert_pem);

    RawClient kept(to_echo.port());
    ASSERT_TRUE(kept.send("before"));
    EXPECT_EQ(kept.read_exactly(6), "before");

    RawClient greeted(to_greeter.port());
    EXPECT_EQ(greeted.read_to_end(), "hello\n");

    ASSERT_TRUE(kept.send("after"));
    EXPECT_EQ(kept.read_exactly(5), "after");
}

TEST(Relay, SeventeenthConsoleIsDroppedWithAWarning) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    Runtime runtime;
    CapturedStdout log;
    // Called once the capture is in place, because init_logging decides about colour from what
    // descriptor 1 is at that moment.
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    Bridge bridge(runtime, hub.address(), lab.ca.cert_pem);

    std::vector<std::unique_ptr<RawClient>> consoles;
    for (std::size_t i = 0; i < console_slot_count; ++i) {
        consoles.push_back(std::make_unique<RawClient>(bridge.port()));
        const std::string hello = "console " + std::to_string(i);
        ASSERT_TRUE(consoles.back()->send(hello));
        // A connect can succeed from the listen backlog before the bridge accepts, so the echo is
        // awaited to be sure that this console holds its slot before the next one opens.
        ASSERT_EQ(consoles.back()->read_exactly(hello.size()), hello);
    }
    EXPECT_EQ(bridge.slots().free(), 0u);

    RawClient seventeenth(bridge.port());
    EXPECT_TRUE(seventeenth.sees_end());
    EXPECT_TRUE(log.wait_for(too_many_consoles_text));

    // The sixteen go on; one leaving makes room for the next.
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        ASSERT_TRUE(consoles[i]->send("still " + std::to_string(i)));
        // "still " is six characters, so console 12 expects 6 + 2 = 8 bytes back.
        EXPECT_EQ(consoles[i]->read_exactly(6 + std::to_string(i).size()), "still " + std::to_string(i));
    }
    consoles.pop_back();
    // Without this wait the next console could arrive while all slots are still taken, be dropped,
    // and add a second warning.
    ASSERT_TRUE(testing::eventually([&] { return bridge.slots().free() == 1; }));
    RawClient next(bridge.port());
    ASSERT_TRUE(next.send("next"));
    EXPECT_EQ(next.read_exactly(4), "next");
    const std::string text = log.text();
    std::size_t warnings = 0;
    // Moving one character past each match lets find reach the next one. The text was read after
    // the last console was served, so a warning about that console would be counted too.
    for (std::size_t at = 0; (at = text.find(too_many_consoles_text, at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
}

TEST(Relay, HubThatIsNotThePinnedLabClosesTheConsole) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    Runtime runtime;
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    // Pinned to the other authority: every relay must refuse this hub.
    Bridge bridge(runtime, hub.address(), lab.other_ca.cert_pem);

    RawClient console(bridge.port());
    ASSERT_TRUE(console.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(console.sees_end());
    EXPECT_TRUE(log.wait_for("hub refused or not the pinned lab: TLS handshake with the hub failed: "));
    // Read only after wait_for has seen the warning, since the console can see its connection end
    // before the line is written.
    const std::string text = log.text();
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_NE(text.find(" hub=" + hub.address()), std::string::npos) << text;
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_TRUE(testing::eventually([&] { return bridge.slots().free() == console_slot_count; }));
    // What the console sent never reached the application layer of the hub.
    EXPECT_EQ(hub.bytes_received(), 0u);
}

TEST(Relay, NothingRelayedIsLogged) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    Runtime runtime;
    CapturedStdout log;
    // The most verbose level, so that a leak in a trace or debug event would be caught as well.
    kiv::log::init_logging(kiv::log::parse_filter("trace"));
    Bridge bridge(runtime, hub.address(), lab.ca.cert_pem);
    {
        RawClient console(bridge.port());
        const std::string secret = R"({"type":"login","request_id":"1","name":"Ada","pin":"4821-secret"})";
        ASSERT_TRUE(console.send(secret));
        EXPECT_EQ(console.read_exactly(secret.size()), secret);
    }
    // The console has left the scope above; waiting for its slot lets the relay finish before the
    // log is searched.
    EXPECT_TRUE(testing::eventually([&] { return bridge.slots().free() == console_slot_count; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("console connected through the bridge from=127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" hub=" + hub.address()), std::string::npos) << text;
    EXPECT_EQ(text.find("4821-secret"), std::string::npos) << text;
    // The filter belongs to the whole process, so trace would otherwise stay on for the tests that
    // run after this one.
    kiv::log::init_logging(kiv::log::parse_filter("info"));
}

TEST(Relay, AcceptFailuresPauseQuietlyAndTheLoopGoesOn) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    Runtime runtime;
    auto log = std::make_optional<CapturedStdout>();
    kiv::log::init_logging(kiv::log::parse_filter("trace"));
    // Atomic because the hook counts on the runtime's side while the test polls. Declared before
    // the bridge, which keeps a hook that refers to it.
    std::atomic<int> failed_accepts{0};
    RelayOptions options;
    options.accept_failed = [&](const boost::system::error_code&) { ++failed_accepts; };
    Bridge bridge(runtime, hub.address(), lab.ca.cert_pem, options);

    // Out of descriptors: the next descriptor number is the limit, so the
    // bridge cannot take the waiting console until the limit is raised.
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // dup returns the lowest free number. If the socket is 9, this gives 10, and a limit of 10
    // allows descriptors 0 to 9, all of them in use.
    const int next_fd = ::dup(socket_fd);
    ::close(next_fd);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    // Only the soft limit changes, so raising it again needs no privilege.
    tight.rlim_cur = static_cast<rlim_t>(next_fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bridge.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Needs no new descriptor, and the kernel completes the connection from the backlog although
    // the bridge cannot accept it yet.
    const int connected = ::connect(socket_fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Three failures show that the loop keeps trying after an error.
    const bool retried = testing::eventually([&] { return failed_accepts.load() >= 3; });
    // Restored before any further assertion: an ASSERT that returned early would leave the process
    // without descriptors. The results are kept and checked at the end.
    const int restored = ::setrlimit(RLIMIT_NOFILE, &before);

    // The same console is taken once descriptors are back.
    const ssize_t sent = ::send(socket_fd, "back", 4, MSG_NOSIGNAL);
    const timeval deadline{20, 0};  // a hang fails the test instead of stopping it
    ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    char echoed[4] = {};
    std::size_t got = 0;
    while (got < 4) {
        const ssize_t n = ::recv(socket_fd, echoed + got, 4 - got, 0);
        // Covers a closed connection, an error and the 20 second timeout; the comparison below
        // then fails on the short text.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(echoed, got), "back");
    ::close(socket_fd);
    const std::string text = log->text();
    log.reset();
    ASSERT_EQ(restored, 0);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(retried);
    EXPECT_EQ(sent, 4);
    // Nothing but the relay's own debug line was logged.
    std::size_t lines = 0;
    // Counting newlines counts events, because the logger escapes any newline inside a message or
    // field.
    for (const char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("console connected through the bridge"), std::string::npos) << text;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
}

}  // namespace
}  // namespace kiv::bridge
