// The push task waits on its sources instead of a clock: once it is idle,
// anything that reaches one of its sources is written by handlers that are
// ready at once (io_context::poll, which never waits for a timer), and a
// session that ends takes its push task with it the same way. A console that
// fell behind the event broadcast gets the whole state once, then only what
// that state does not already show, and does not fall behind again because
// of events sent while the state was being written.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "memory_console.hpp"
#include "memory_websocket.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::MemoryConsole;
using testing::MemoryWebSocket;
using testing::run_ready;
using testing::run_until;
using testing::WrittenFrame;

std::shared_ptr<Hub> memory_hub() {
    HubConfig config;
    auto clock = std::make_shared<ManualClock>();
    config.clock = clock;
    config.liveness_every.reset();
    auto opened = open_hub(std::move(config));
    EXPECT_TRUE(opened) << opened.error().full_text();
    if (!opened) return nullptr;
    auto hub = *opened;
    EXPECT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("wake-pin-51"), clock->now_ms()));
    return hub;
}

std::uint64_t only_console_id(Hub& hub) {
    return hub.consoles.write([&](auto& consoles) {
        EXPECT_EQ(consoles.size(), 1u);
        return consoles.empty() ? 0 : consoles.begin()->first;
    });
}

// Signs Ada in; true once the answer is written.
bool signed_in(asio::io_context& io, MemoryWebSocket& ws) {
    ws.push_text(json{{"type", "login"}, {"request_id", "l"}, {"name", "Ada"}, {"pin", "wake-pin-51"}}.dump());
    return run_until(io, [&] {
        for (const auto& frame : ws.written()) {
            if (frame.kind == WrittenFrame::Kind::text && json::parse(frame.data)["type"] == "auth") return true;
        }
        return false;
    });
}

TEST(PushWake, AnIdlePushTaskWritesWhatArrivesWithoutWaitingForTime) {
    const auto picture_bytes = std::make_shared<const Bytes>(Bytes{0x54, 1, 4, 'p', 'c', '-', '1'});
    struct Case {
        std::string name;
        // Puts something on one source of the idle push task.
        std::function<void(Hub&, MemoryWebSocket&)> arrive;
        // What the console must have been written since.
        std::function<void(const std::vector<WrittenFrame>&)> check;
    };
    const std::vector<Case> cases = {
        {"hub event broadcast",
         [](Hub& hub, MemoryWebSocket&) { broadcast_event(hub, {protocol::ConsoleEvent::Lab{"Wake Lab"}}); },
         [](const std::vector<WrittenFrame>& frames) {
             ASSERT_EQ(frames.size(), 1u);
             EXPECT_EQ(json::parse(frames[0].data), (json{{"type", "lab"}, {"name", "Wake Lab"}}));
         }},
        {"reply queue",
         [](Hub&, MemoryWebSocket& ws) { ws.push_text(json{{"type", "hello"}, {"protocol", 9}}.dump()); },
         [](const std::vector<WrittenFrame>& frames) {
             ASSERT_EQ(frames.size(), 1u);
             EXPECT_EQ(json::parse(frames[0].data),
                       (json{{"type", "error"}, {"message", "console speaks protocol 9; this hub speaks 1"}}));
         }},
        {"hub picture broadcast",
         [&](Hub& hub, MemoryWebSocket&) {
             const auto console_id = only_console_id(hub);
             {
                 classroom_state(hub).watching.write([&](auto& watching) {
                     watching.consoles[console_id] = ConsoleWatch{true, {"pc-1"}, std::nullopt};
                 });
             }
             hub.pictures->send(PcPicture{"pc-1", picture_bytes});
         },
         [&](const std::vector<WrittenFrame>& frames) {
             ASSERT_EQ(frames.size(), 1u);
             EXPECT_EQ(frames[0].kind, WrittenFrame::Kind::binary);
             EXPECT_EQ(frames[0].data, std::string(picture_bytes->begin(), picture_bytes->end()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = memory_hub();
        ASSERT_TRUE(hub);
        MemoryConsole console(hub);
        auto& io = console.io;
        const auto& ws = console.ws;
        const auto& session_ended = console.session_ended;
        ASSERT_TRUE(signed_in(io, *ws)) << "no sign-in answer";
        run_ready(io);
        const auto before = ws->written().size();

        c.arrive(*hub, *ws);
        run_ready(io);
        const auto all = ws->written();
        c.check(std::vector<WrittenFrame>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));

        // The session ends: its push task goes with it, and with the task
        // its broadcast receivers.
        ASSERT_EQ(hub->events->receiver_count(), 1u);
        ws->close_inbound();
        run_ready(io);
        EXPECT_TRUE(session_ended);
        EXPECT_EQ(hub->events->receiver_count(), 0u);
        EXPECT_EQ(hub->pictures->receiver_count(), 0u);
    }
}

// A console that is not signed in drops every event, so after the first it
// is not woken for them at all; signing in (again, after a logout) brings
// the events back, from then on only.
TEST(PushWake, EventsDoNotWakeAConsoleThatIsNotSignedInAndFlowOnceItSignsIn) {
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    MemoryConsole console(hub);
    auto& io = console.io;
    auto& ws = *console.ws;
    run_ready(io);
    auto lab_names = [&] {
        std::vector<std::string> names;
        for (const auto& frame : ws.written()) {
            if (frame.kind != WrittenFrame::Kind::text) continue;
            const auto event = json::parse(frame.data);
            if (event["type"] == "lab") names.push_back(event["name"]);
        }
        return names;
    };
    auto unseen_while_out = [&](const std::string& prefix) {
        broadcast_event(*hub, {protocol::ConsoleEvent::Lab{prefix + " first"}});
        run_ready(io);
        // More than the broadcast keeps, so a receiver still counting would lag.
        for (int i = 0; i < 300; ++i) broadcast_event(*hub, {protocol::ConsoleEvent::Lab{prefix + " " + std::to_string(i)}});
        io.restart();
        EXPECT_EQ(io.poll(), 0u) << "events woke a console that is not signed in";
    };

    unseen_while_out("Before");
    ASSERT_TRUE(signed_in(io, ws)) << "no sign-in answer";
    run_ready(io);
    broadcast_event(*hub, {protocol::ConsoleEvent::Lab{"Signed in"}});
    run_ready(io);
    EXPECT_EQ(lab_names(), (std::vector<std::string>{"Signed in"}));

    ws.push_text(json{{"type", "logout"}}.dump());
    run_ready(io);
    unseen_while_out("Logged out");
    const auto written_before = ws.written().size();
    ASSERT_TRUE(signed_in(io, ws));
    ASSERT_TRUE(run_until(io, [&] { return ws.written().size() > written_before; })) << "no second sign-in answer";
    run_ready(io);
    broadcast_event(*hub, {protocol::ConsoleEvent::Lab{"Signed in again"}});
    run_ready(io);
    EXPECT_EQ(lab_names(), (std::vector<std::string>{"Signed in", "Signed in again"}));

    ws.close_inbound();
    run_ready(io);
    EXPECT_TRUE(console.session_ended);
    EXPECT_EQ(hub->events->receiver_count(), 0u);
}

TEST(PushLagBacklog, TheStateReplacesTheKeptDeviceEventsAndLaterEventsFollowIt) {
    const std::vector<std::string> restored = {"snapshot", "room",  "presenting", "class", "lab",
                                               "pairing",  "users", "update",     "usage"};
    struct Case {
        std::string name;
        // Broadcast while the first state event waits on a console that
        // stopped reading.
        std::size_t sent_during_state;
        std::vector<std::string> expected_after_state;
    };
    // The flood: capacity + 6 events, a lab event at every 40th, device
    // events between; the newest `broadcast_capacity` are still kept.
    const std::size_t flood = broadcast_capacity + 6;
    std::vector<std::string> kept_labs;
    for (std::size_t i = flood - broadcast_capacity; i < flood; ++i) {
        if (i % 40 == 0) kept_labs.push_back("kept " + std::to_string(i));
    }
    auto with_later = kept_labs;
    for (std::size_t i = 0; i < 10; ++i) with_later.push_back("later " + std::to_string(i));
    const std::vector<Case> cases = {
        {"kept lab events follow the state, kept device events do not", 0, kept_labs},
        {"events sent while the state is written follow it, with no second lag", 10, with_later},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = memory_hub();
        ASSERT_TRUE(hub);
        MemoryConsole console(hub);
        auto& io = console.io;
        const auto& ws = console.ws;
        const auto& session_ended = console.session_ended;
        ASSERT_TRUE(signed_in(io, *ws)) << "no sign-in answer";
        run_ready(io);
        const auto before = ws->written().size();

        ws->hold_writes(c.sent_during_state > 0);
        for (std::size_t i = 0; i < flood; ++i) {
            if (i % 40 == 0) {
                broadcast_event(*hub, {protocol::ConsoleEvent::Lab{"kept " + std::to_string(i)}});
            } else {
                protocol::DeviceView view;
                view.id = "pc-" + std::to_string(i);
                broadcast_event(*hub, {protocol::ConsoleEvent::Device{std::move(view)}});
            }
        }
        if (c.sent_during_state > 0) {
            ASSERT_TRUE(run_until(io, [&] { return ws->writes_waiting() == 1; }));
            for (std::size_t i = 0; i < c.sent_during_state; ++i) {
                broadcast_event(*hub, {protocol::ConsoleEvent::Lab{"later " + std::to_string(i)}});
            }
            ws->hold_writes(false);
        }
        run_ready(io);

        const auto all = ws->written();
        std::vector<json> events;
        for (auto i = before; i < all.size(); ++i) events.push_back(json::parse(all[i].data));
        ASSERT_EQ(events.size(), restored.size() + c.expected_after_state.size());
        for (std::size_t i = 0; i < restored.size(); ++i) EXPECT_EQ(events[i]["type"], restored[i]) << i;
        EXPECT_EQ(events[0]["devices"], json::array());
        for (std::size_t i = 0; i < c.expected_after_state.size(); ++i) {
            EXPECT_EQ(events[restored.size() + i], (json{{"type", "lab"}, {"name", c.expected_after_state[i]}})) << i;
        }

        ws->close_inbound();
        run_ready(io);
        EXPECT_TRUE(session_ended);
    }
}

}  // namespace
}  // namespace kiv::hub
