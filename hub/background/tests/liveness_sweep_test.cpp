/*
 * Checks the liveness sweep: which PCs it probes, how an answer or silence moves them between
 * offline and missing, and which events and log lines follow. Helpers fill an in-memory hub, run
 * sweep_once to its end on an io_context of its own, then read back presences, events and captured
 * stdout. One test sends real probes inside a private network namespace and is skipped without
 * root; the others call the candidate and result functions directly or pass in a fake probe.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/background/liveness_sweep.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using testing::run_command;
using P = protocol::Presence;
namespace asio = boost::asio;

std::shared_ptr<Hub> memory_hub(bool allow_loopback = false) {
    HubConfig config;
    config.clock = std::make_shared<ManualClock>();
    config.allow_loopback_pcs = allow_loopback;
    auto opened = open_hub(std::move(config));
    EXPECT_TRUE(opened) << opened.error().full_text();
    return *opened;
}

void add_pc(Hub& hub, const std::string& id, P presence, std::optional<std::string> address) {
    DeviceRecord r;
    r.view.id = id;
    r.view.hostname = id + "-host";
    r.view.presence = presence;
    if (address) r.last_addr = asio::ip::make_address(*address);
    hub.devices.put(std::move(r));
}

// Empties the receiver, so the next call sees only events published since. An entry is the id with
// one of two labels: missing, or offline for any other presence.
std::vector<std::string> device_events(BroadcastReceiver<protocol::ConsoleEvent>& rx) {
    std::vector<std::string> ids;
    while (auto item = rx.try_recv()) {
        auto* e = std::get_if<protocol::ConsoleEvent>(&*item);
        if (!e) continue;
        if (auto* d = std::get_if<protocol::ConsoleEvent::Device>(&e->value)) {
            ids.push_back(d->device.id + ":" + std::string(d->device.presence == P::missing ? "missing" : "offline"));
        }
    }
    return ids;
}

// Runs the io_context on the calling thread until no work is left, so locals captured by a probe
// outlive the sweep. The done flag tells a finished sweep from one that merely ran out of work.
void run_sweep(const std::shared_ptr<Hub>& hub, ProbeFn probe = probe_pc) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, sweep_once(hub, std::move(probe)), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
}

// The sweep's log lines.
std::string run_sweep_logged(const std::shared_ptr<Hub>& hub, ProbeFn probe = probe_pc) {
    CapturedStdout out;
    run_sweep(hub, std::move(probe));
    auto text = out.text();
    out.restore();
    return text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::map<std::string, P> presences(const Hub& hub) {
    std::map<std::string, P> out;
    for (const auto& view : hub.devices.snapshot()) out[view.id] = view.presence;
    return out;
}

// Moves this thread (the one that runs the sweeps and starts `ip`) into a
// network namespace of its own: loopback up, 198.51.100.7 on lo with nothing
// listening, 198.51.100.8 on lo for a listener, and a veth pair whose
// neighbour 192.0.2.99 never answers ARP.
bool enter_test_network() {
    // Only the calling thread changes namespace, and processes it starts inherit it. Nothing
    // switches back, so the tests below stay inside when they run later on this thread; they use
    // no real probe and do not need the outside network.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const char* steps[] = {
        "ip link set lo up",
        "ip addr add 198.51.100.7/32 dev lo",
        "ip addr add 198.51.100.8/32 dev lo",
        "ip link add kivv0 type veth peer name kivv1",
        "ip addr add 192.0.2.1/24 dev kivv0",
        "ip link set kivv0 up",
        "ip link set kivv1 up",
    };
    for (const char* step : steps) {
        if (run_command(std::string(step) + " 2>&1").status != 0) {
            // Recorded as a failure here because the caller turns false into a skip, which would
            // hide a broken set-up.
            ADD_FAILURE() << "network set-up failed: " << step;
            return false;
        }
    }
    return true;
}

TEST(LivenessSweep, ProbesTellMissingFromOffline) {
    if (!enter_test_network()) GTEST_SKIP() << "needs root to make a network namespace";

    asio::io_context listen_io;
    // Binds and listens at once. Nothing calls accept and listen_io is never run: the kernel
    // completes the handshake from the backlog, which is enough for a connection to succeed. The
    // address is specific, so the loopback addresses stay without a listener.
    asio::ip::tcp::acceptor listening(listen_io, {asio::ip::make_address("198.51.100.8"), probe_port});

    struct Pc {
        const char* id;
        P before;
        std::optional<std::string> address;
        P after;
    };
    // A refused connection proves the machine is on just as an accepted one does, so both turn
    // missing; no reply at all means offline. The online PC keeps its state although its address
    // would refuse.
    const std::vector<Pc> pcs = {
        {"refusing", P::offline, "198.51.100.7", P::missing},
        {"accepting", P::offline, "198.51.100.8", P::missing},
        {"silent", P::offline, "192.0.2.99", P::offline},
        {"gone-quiet", P::missing, "192.0.2.99", P::offline},
        {"online", P::online, "198.51.100.7", P::online},
        {"no-address", P::offline, std::nullopt, P::offline},
        {"loopback", P::offline, "127.0.0.1", P::offline},
        {"loopback-v6", P::offline, "::1", P::offline},
    };
    auto hub = memory_hub();
    for (const auto& pc : pcs) add_pc(*hub, pc.id, pc.before, pc.address);
    auto events = hub->events->subscribe();

    std::vector<std::string> probed;
    ProbeFn recording = [&](asio::ip::address address) -> asio::awaitable<bool> {
        probed.push_back(address.to_string());
        co_return co_await probe_pc(address);
    };
    const auto log = run_sweep_logged(hub, recording);

    std::map<std::string, P> expected;
    for (const auto& pc : pcs) expected[pc.id] = pc.after;
    EXPECT_EQ(presences(*hub), expected);
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{"192.0.2.99", "192.0.2.99", "198.51.100.7", "198.51.100.8"}));
    // Map order: accepting, gone-quiet, refusing.
    EXPECT_EQ(device_events(*events),
              (std::vector<std::string>{"accepting:missing", "gone-quiet:offline", "refusing:missing"}));
    // Only a turn to missing is logged: accepting and refusing give the two lines, gone-quiet
    // gives an event alone.
    EXPECT_EQ(count_of(log, "PC is on but its agent is silent"), 2u) << log;
    EXPECT_NE(log.find("device=refusing host=refusing-host"), std::string::npos) << log;

    // Nothing changed since: no event, no line.
    EXPECT_EQ(count_of(run_sweep_logged(hub), "PC is on but its agent is silent"), 0u);
    EXPECT_TRUE(device_events(*events).empty());

    // The refusing PC is switched off: offline again, an event and no line.
    ASSERT_EQ(run_command("ip addr del 198.51.100.7/32 dev lo").status, 0);
    // With the address gone the namespace has no route to it, so the probe gets no refusal. The
    // whole log is empty, so accepting, still missing, is not logged again either.
    EXPECT_EQ(run_sweep_logged(hub), "");
    EXPECT_EQ(hub->devices.view_of("refusing")->presence, P::offline);
    EXPECT_EQ(device_events(*events), (std::vector<std::string>{"refusing:offline"}));

    // With loopback PCs allowed they are probed where they are: nothing
    // listens on port 7 there, so they refuse and turn missing.
    auto allowing = memory_hub(true);
    add_pc(*allowing, "loopback", P::offline, "127.0.0.1");
    add_pc(*allowing, "loopback-v6", P::offline, "::1");
    run_sweep(allowing);
    EXPECT_EQ(presences(*allowing), (std::map<std::string, P>{{"loopback", P::missing}, {"loopback-v6", P::missing}}));
}

TEST(LivenessSweep, CandidatesAndProbeResults) {
    auto hub = memory_hub();
    add_pc(*hub, "a", P::offline, "10.0.0.1");
    add_pc(*hub, "b", P::online, "10.0.0.2");
    add_pc(*hub, "c", P::missing, "::ffff:127.0.0.1");  // v4-mapped is not loopback
    add_pc(*hub, "d", P::offline, "127.9.9.9");
    std::vector<std::string> ids;
    for (const auto& c : liveness_candidates(*hub)) ids.push_back(c.device_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));

    struct Case {
        P before;
        bool answered;
        std::optional<P> after;  // none: unchanged, no view
    };
    // A view comes back only when the presence changes. An online PC is left alone whatever the
    // probe says, so one that connects while its probe is running is not overwritten.
    const std::vector<Case> cases = {
        {P::offline, true, P::missing},  {P::offline, false, std::nullopt},
        {P::missing, false, P::offline}, {P::missing, true, std::nullopt},
        {P::online, true, std::nullopt}, {P::online, false, std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceMap devices;
        DeviceRecord r;
        r.view.id = "pc";
        r.view.presence = c.before;
        put_device(devices, r);
        auto view = set_probe_result(devices, "pc", c.answered);
        EXPECT_EQ(view.has_value(), c.after.has_value());
        EXPECT_EQ(devices.at("pc").view.presence, c.after.value_or(c.before));
        if (view) {
            EXPECT_EQ(view->presence, *c.after);
        }
    }
    DeviceMap empty;
    EXPECT_FALSE(set_probe_result(empty, "removed", true));
}

TEST(LivenessSweep, ProbesGoInWavesOfAtMost256) {
    auto hub = memory_hub();
    for (int i = 0; i < 300; ++i) {
        add_pc(*hub, "pc-" + std::to_string(1000 + i), P::offline, "10.1." + std::to_string(i / 200) + "." +
                                                                         std::to_string(i % 200 + 1));
    }
    std::size_t in_flight = 0, most = 0, total = 0, wave_first = 0;
    // Probes of a wave stay in flight until the whole wave has started; the
    // 10 s expiry is only a deadline should a wave never fill.
    std::shared_ptr<asio::steady_timer> gate;
    ProbeFn probe = [&](asio::ip::address address) -> asio::awaitable<bool> {
        if (!gate) {
            gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(10));
            wave_first = total;
        }
        // Keeps the timer alive for this probe after the last one of the wave resets gate for the
        // next wave.
        auto mine = gate;
        ++in_flight;
        ++total;
        most = std::max(most, in_flight);
        // True for the last probe of a wave: with 256 at once, the first wave fills at min(256,
        // 300 - 0) = 256 and the second at min(256, 300 - 256) = 44. That probe wakes the others
        // instead of waiting.
        if (in_flight == std::min<std::size_t>(probes_at_once, 300 - wave_first)) {
            mine->cancel();
            gate.reset();
        } else {
            // as_tuple returns the cancel as an error code; without it the wake-up would be thrown
            // as an exception.
            co_await mine->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        --in_flight;
        // Even last bytes answer: 100 of 1 to 200 and 50 of 1 to 100, which makes the 150 expected
        // below.
        co_return address.to_v4().to_bytes()[3] % 2 == 0;
    };
    auto events = hub->events->subscribe();
    run_sweep(hub, probe);
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(most, probes_at_once);
    std::size_t missing = 0;
    for (const auto& view : hub->devices.snapshot()) missing += view.presence == P::missing;
    EXPECT_EQ(missing, 150u);
    EXPECT_EQ(device_events(*events).size(), 150u);
}

}  // namespace
}  // namespace kiv::hub
