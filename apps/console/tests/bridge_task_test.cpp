// Remote mode's start in-process, against a small TLS hub of the test's own
// on loopback: the link for each relation between the pins and the lab that
// answers, the start failures, the bind retry and the retried probe. The
// relay itself (slots, half-close, refusals) is tested in bridge/.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "bridge_fixtures.hpp"
#include "kiv/bridge/probe_hub.hpp"
#include "kiv/common/log.hpp"
#include "kiv/console/bridge_task.hpp"
#include "kiv/console/mode.hpp"
#include "kiv/console/pins.hpp"
#include "kiv/console/restart.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::console {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bridge::testing::CapturedStdout;
using bridge::testing::HubBehaviour;
using bridge::testing::RawClient;
using bridge::testing::Runtime;
using bridge::testing::TempDir;
using bridge::testing::TestHub;
using bridge::testing::TestLab;
using namespace std::chrono_literals;

// The pinned form of an authority, as a probe would have written it.
bridge::ProbedLab probed_form(const security::LabCa& ca) {
    // The short fingerprint is cut from the same digest that keys the pins, so the links and log
    // lines expected below can be built from this one value.
    const auto digest = security::cert_fingerprint(ca.cert_der);
    return {bridge::crlf_certificate_pem(ca.cert_der), digest, security::short_fingerprint(digest)};
}

// Port 0 lets the system choose. The holder closes on return, so connections to the port are
// refused until something listens there.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return holder.local_endpoint().port();
}

// The port really taken is learned through the listening callback in Setting.
const SocketAddress any_loopback_port{false, "127.0.0.1", 0};

// A port another listener holds until dropped.
struct HeldPort {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// A config folder of its own, and the options shortened for tests.
struct Setting {
    // Declared first because the initializers of pins_file and env read it.
    TempDir home;
    std::filesystem::path pins_file = home / "config" / "talvek-kiv" / "console-pins.json";
    // Answers for two variables only, so the bridge does not see the real configuration of whoever
    // runs the tests. The folder given for XDG_CONFIG_HOME is the one pins_file lies under.
    EnvLookup env = [root = home.path()](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_CONFIG_HOME") return (root / "config").string();
        if (std::string_view(name) == "HOME") return root.string();
        return std::nullopt;
    };
    std::optional<tcp::endpoint> listening;
    // The callback runs on the runtime's side while the test thread reads the endpoint through
    // listener().
    std::mutex listening_lock;

    void pin(const Pins& pins) { ASSERT_TRUE(save_pins(pins, pins_file)) << "could not write the pins"; }

    // A port that stays taken is given up after 300 ms, tried about every 20 ms, so a failing bind
    // ends quickly. The callback keeps a pointer to this Setting, which therefore has to outlive
    // the bridge.
    BridgeOptions options() {
        BridgeOptions options;
        options.limits = {5s, 5s};
        options.retry_pause = 50ms;
        options.listen_retry_every = 20ms;
        options.listen_retry_for = 300ms;
        options.listening = [this](const tcp::endpoint& at) {
            std::lock_guard lock(listening_lock);
            listening = at;
        };
        return options;
    }
    std::optional<tcp::endpoint> listener() {
        std::lock_guard lock(listening_lock);
        return listening;
    }
};

// Runs bridge_task to its end, which every final state reaches.
LabLink run_bridge(Runtime& runtime, Setting& setting, const std::string& hub, const SocketAddress& bind,
                   std::shared_ptr<SharedLabLink> link, BridgeOptions options) {
    auto done = asio::co_spawn(runtime.io(), bridge_task(hub, bind, link, setting.env, std::move(options)),
                               asio::use_future);
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. The time limit
    // reports a bridge that hangs.
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "bridge_task did not end";
    return link->get();
}

// The same from a fresh link, with what the start logged at info level.
struct LoggedEnd {
    LabLink link;
    std::string log;
};
LoggedEnd run_bridge_logged(Runtime& runtime, Setting& setting, const std::string& hub, const SocketAddress& bind) {
    auto link = std::make_shared<SharedLabLink>(link::Connecting{hub});
    // Only while the bridge starts: gtest reports on descriptor 1 too.
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    LabLink end = run_bridge(runtime, setting, hub, bind, link, setting.options());
    // Flushed before the text is read, or lines still waiting in the logger would be missing from
    // it.
    flush_log();
    return {std::move(end), log.text()};
}

TEST(BridgeTask, TheLinkFollowsThePinnedLabs) {
    // The hub answers as lab.ca, so a is the lab that is found in each row, and b is another
    // authority it can be confused with.
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    const auto a = probed_form(lab.ca);
    const auto b = probed_form(lab.other_ca);
    const std::string here = hub.address();
    // From a range reserved for documentation. It is only stored as a last address; the bridge is
    // pointed at the running hub in each row.
    const std::string elsewhere = "192.0.2.7:7400";

    // An empty pins_after means the pins are not compared for that row, not that they must be
    // gone.
    struct Row {
        std::string name;
        std::optional<Pins> pins;  // none: a damaged file
        LabLink link;
        std::string log;           // a line the bridge logs; empty for none
        bool listens;
        std::optional<Pins> pins_after;
    };
    // Each pin is keyed by the digest and holds the certificate and the address last reached. A
    // known lab at a new address connects and has its address rewritten, from elsewhere to here.
    // The address also works the other way: in the OtherLab row a is pinned too, yet the start is
    // refused because b was last reached here.
    const std::vector<Row> rows = {
        {"pinned here", Pins{{{a.digest, {a.ca_pem, here}}}}, link::Connected{here, a.fingerprint},
         " INFO kiv_console_lib::remote: console bridged to " + here + " lab=" + a.fingerprint, true, std::nullopt},
        {"pinned, last reached elsewhere", Pins{{{a.digest, {a.ca_pem, elsewhere}}}}, link::Connected{here, a.fingerprint},
         "console bridged to " + here + " lab=" + a.fingerprint, true, Pins{{{a.digest, {a.ca_pem, here}}}}},
        {"never pinned", Pins{{{b.digest, {b.ca_pem, elsewhere}}}}, link::NotTrusted{here, a.fingerprint},
         " ERROR kiv_console_lib::remote: this computer does not trust the lab at " + here + " (fingerprint " +
             a.fingerprint + ")",
         false, std::nullopt},
        {"another pinned lab was last reached here", Pins{{{a.digest, {a.ca_pem, ""}}, {b.digest, {b.ca_pem, here}}}},
         link::OtherLab{here, a.fingerprint, b.fingerprint},
         " ERROR kiv_console_lib::remote: " + here + " answers as another lab (fingerprint " + a.fingerprint +
             "), not the one this computer connected to there (" + b.fingerprint + ")",
         false, std::nullopt},
        {"damaged pins", std::nullopt, link::Failed{here, ""}, "", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Setting setting;
        if (row.pins) {
            setting.pin(*row.pins);
        } else {
            std::filesystem::create_directories(setting.pins_file.parent_path());
            // Valid JSON without the member the pins need, so the failure comes from reading the
            // pins and not from the JSON parser.
            std::ofstream(setting.pins_file) << "{}";
        }
        Runtime runtime;
        const auto [end, text] = run_bridge_logged(runtime, setting, here, any_loopback_port);

        if (row.pins) {
            EXPECT_EQ(end, row.link);
        } else {
            // Built here and not in the table, because the message names the file in this row's
            // own temporary folder.
            EXPECT_EQ(end, LabLink(link::Failed{here, "reading " + setting.pins_file.string() +
                                                          ": missing member \"labs\""}));
            // The damaged file must be left as it was, not replaced by an empty set of pins.
            EXPECT_EQ(read_small_file(setting.pins_file), std::optional<std::string>("{}"));
        }
        if (row.log.empty()) {
            EXPECT_EQ(text.find("kiv_console_lib::remote"), std::string::npos) << text;
        } else {
            // The added newline makes the line end there, so trailing extra text would fail the
            // row.
            EXPECT_NE(text.find(row.log + "\n"), std::string::npos) << text;
        }
        EXPECT_EQ(setting.listener().has_value(), row.listens);
        if (row.listens) {
            // bridge_task has ended by now, but its listener must go on serving. The hub echoes,
            // so the 18 bytes sent come back only if both directions are relayed.
            RawClient console(setting.listener()->port());
            ASSERT_TRUE(console.send("through the bridge"));
            EXPECT_EQ(console.read_exactly(18), "through the bridge");
        }
        if (row.pins_after) {
            // Read back from disk, since the new address has to last until the next start.
            auto after = load_pins_from(setting.pins_file);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->pins, *row.pins_after);
        }
    }
}

TEST(BridgeTask, StartFailuresAreFinalAndLeaveNothingListening) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    const auto a = probed_form(lab.ca);
    const std::string here = hub.address();
    // Kept for the whole test, so the port in the last row stays taken through all the retries.
    HeldPort held;
    const auto held_port = held.port();

    const struct {
        SocketAddress bind;
        std::string detail;
    } rows[] = {
        {{false, "0.0.0.0", 7400}, "the bridge only listens on this machine (127.0.0.1), not 0.0.0.0:7400"},
        {{false, "10.1.2.3", 7400}, "the bridge only listens on this machine (127.0.0.1), not 10.1.2.3:7400"},
        {{true, "::", 7400}, "the bridge only listens on this machine (127.0.0.1), not [::]:7400"},
        {{true, "::ffff:127.0.0.1", 7400}, "the bridge only listens on this machine (127.0.0.1), not [::ffff:127.0.0.1]:7400"},
        {{false, "127.0.0.1", held_port}, "could not listen on 127.0.0.1:" + std::to_string(held_port) +
                                              " (is a hub or another bridge running?): Address already in use"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.detail);
        Setting setting;
        // The pin matches the hub in every row, which leaves the bind address as the only reason
        // to fail.
        setting.pin(Pins{{{a.digest, {a.ca_pem, here}}}});
        Runtime runtime;
        const auto [end, text] = run_bridge_logged(runtime, setting, here, row.bind);
        EXPECT_EQ(end, LabLink(link::Failed{here, row.detail}));
        EXPECT_NE(text.find(" ERROR kiv_console_lib::remote: bridge not started: " + row.detail + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("console bridged"), std::string::npos);
        // The callback was never called, so no listener was opened even for a moment.
        EXPECT_FALSE(setting.listener());
    }
}

TEST(BridgeTask, LoopbackBindAddresses) {
    const struct {
        SocketAddress bind;
        bool loopback;
    } rows[] = {
        {{false, "127.0.0.1", 7400}, true}, {{false, "127.255.0.9", 1}, true}, {{true, "::1", 7400}, true},
        {{false, "128.0.0.1", 7400}, false}, {{false, "0.0.0.0", 7400}, false}, {{true, "::", 7400}, false},
        {{true, "::ffff:127.0.0.1", 7400}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_loopback_bind(row.bind), row.loopback) << row.bind.text();
}

TEST(BridgeTask, APortGivenBackWithinTheRetryIsListenedOn) {
    TestLab lab;
    TestHub hub(lab, HubBehaviour::echo);
    const auto a = probed_form(lab.ca);
    Setting setting;
    setting.pin(Pins{{{a.digest, {a.ca_pem, hub.address()}}}});
    // On the heap so that the test can give the port back in the middle of the run.
    auto held = std::make_unique<HeldPort>();
    const SocketAddress bind{false, "127.0.0.1", held->port()};
    Runtime runtime;
    auto options = setting.options();
    // Far longer than the usual 300 ms, because the bridge must still be retrying when the port is
    // released below.
    options.listen_retry_for = 20s;
    auto link = std::make_shared<SharedLabLink>(link::Connecting{hub.address()});
    // Started directly and not through run_bridge, which would block until the end; the port has
    // to be released while the bridge runs.
    auto done = asio::co_spawn(runtime.io(), bridge_task(hub.address(), bind, link, setting.env, std::move(options)),
                               asio::use_future);
    // Both handshakes of the probe are over: the bridge is at its listen,
    // which the held port keeps failing.
    ASSERT_TRUE(bridge::testing::eventually([&] { return hub.handshakes() >= 2; }));
    // Having found the lab is not enough: the link stays at Connecting until the listen succeeds.
    EXPECT_EQ(link->get(), LabLink(link::Connecting{hub.address()}));
    held.reset();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(link->get(), LabLink(link::Connected{hub.address(), a.fingerprint}));
    ASSERT_TRUE(setting.listener());
    EXPECT_EQ(setting.listener()->port(), bind.port);
}

TEST(BridgeTask, AnUnreachableHubIsTriedAgainUntilItAnswers) {
    TestLab lab;
    const auto a = probed_form(lab.ca);
    // Chosen before there is a hub, so that the first attempts are refused and the hub can later
    // appear at the same address.
    const auto port = free_port();
    const std::string hub_address = "127.0.0.1:" + std::to_string(port);
    Setting setting;
    setting.pin(Pins{{{a.digest, {a.ca_pem, hub_address}}}});
    Runtime runtime;
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    auto link = std::make_shared<SharedLabLink>(link::Connecting{hub_address});
    auto done = asio::co_spawn(runtime.io(), bridge_task(hub_address, any_loopback_port, link, setting.env,
                                                         setting.options()),
                               asio::use_future);
    const std::string warning = " WARN kiv_console_lib::remote: lab hub at " + hub_address +
                                " not reachable yet: could not reach the hub at " + hub_address +
                                ": Connection refused\n";
    // Waiting for the line shows that an attempt has failed; by then the link must already say
    // Unreachable.
    ASSERT_TRUE(log.wait_for(warning)) << log.text();
    EXPECT_EQ(link->get(), LabLink(link::Unreachable{hub_address}));
    // Unlike the final states, Unreachable leaves the task running.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    TestHub hub(lab, HubBehaviour::echo, port);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(link->get(), LabLink(link::Connected{hub_address, a.fingerprint}));
    flush_log();
    // One warning per attempt, each after the last attempt ended.
    const std::string text = log.text();
    std::size_t warnings = 0;
    // Stepping one past each match keeps the search from finding the same one again.
    for (std::size_t at = 0; (at = text.find(warning, at)) != std::string::npos; ++at) ++warnings;
    EXPECT_GE(warnings, 1u);
    // Nothing at warning level may follow the last refusal, so the attempt that succeeds has to be
    // free of warnings.
    EXPECT_EQ(text.find("WARN", text.rfind(warning) + warning.size()), std::string::npos) << text;
}

}  // namespace
}  // namespace kiv::console
