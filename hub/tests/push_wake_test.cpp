// The push task waits on its sources instead of a clock: once it is idle,
// anything that reaches one of its sources is written by handlers that are
// ready at once (io_context::poll, which never waits for a timer), and a
// session that ends takes its push task with it the same way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/accounts.hpp"
#include "kiv/hub/connection_task.hpp"
#include "kiv/hub/console_session.hpp"
#include "memory_websocket.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::MemoryWebSocket;
using testing::WrittenFrame;

template <class Done>
bool run_until(asio::io_context& io, Done done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.restart();
        io.run_for(2ms);
    }
    return true;
}

// Runs what is ready now, and what that makes ready, without waiting for
// any time to pass.
void run_ready(asio::io_context& io) {
    for (int round = 0; round < 1000; ++round) {
        io.restart();
        if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the io_context never became idle";
}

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
    std::lock_guard lock(hub.consoles_lock);
    EXPECT_EQ(hub.consoles.size(), 1u);
    return hub.consoles.empty() ? 0 : hub.consoles.begin()->first;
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
                 std::lock_guard lock(hub.watching_lock);
                 hub.watching.consoles[console_id] = ConsoleWatch{true, {"pc-1"}, std::nullopt};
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
        asio::io_context io;
        auto ws = std::make_shared<MemoryWebSocket>(connection_strand(io.get_executor()));
        bool session_ended = false;
        asio::co_spawn(ws->executor(),
                       console_session(hub, ws, {asio::ip::make_address("127.0.0.1"), 50000}, std::nullopt),
                       [&session_ended](std::exception_ptr) { session_ended = true; });
        ws->push_text(json{{"type", "login"}, {"request_id", "l"}, {"name", "Ada"}, {"pin", "wake-pin-51"}}.dump());
        const auto auth_written = [&] {
            for (const auto& frame : ws->written()) {
                if (frame.kind == WrittenFrame::Kind::text && json::parse(frame.data)["type"] == "auth") return true;
            }
            return false;
        };
        ASSERT_TRUE(run_until(io, auth_written)) << "no sign-in answer";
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

}  // namespace
}  // namespace kiv::hub
