// A console that stops reading its socket: the push task's write waits, the
// reply queue fills, and the session stops reading requests instead of
// dropping answers. Once the console reads again every answer arrives, in
// order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using testing::run_until;
using testing::WrittenFrame;

std::shared_ptr<Hub> memory_hub() {
    HubConfig config;
    config.clock = std::make_shared<ManualClock>();
    config.liveness_every.reset();
    auto opened = open_hub(std::move(config));
    EXPECT_TRUE(opened) << opened.error().full_text();
    return opened ? *opened : nullptr;
}

TEST(ConsoleBackPressure, AFullReplyQueueStopsReadingAndNoAnswerIsLost) {
    struct Case {
        std::string name;
        json request;
        json answer;
    };
    const std::vector<Case> cases = {
        {"hello of another protocol",
         {{"type", "hello"}, {"protocol", 9}},
         {{"type", "error"}, {"message", "console speaks protocol 9; this hub speaks 1"}}},
        {"request before sign-in",
         {{"type", "start_class"}, {"request_id", "s"}, {"name", "Maths"}},
         {{"type", "error"}, {"message", "Log in first."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = memory_hub();
        ASSERT_TRUE(hub);
        MemoryConsole console(hub);
        auto& io = console.io;
        const auto& ws = console.ws;
        const auto& session_ended = console.session_ended;
        ASSERT_TRUE(run_until(io, [&] { return ws->written().size() == 1; })) << "no welcome";

        // The console stops reading: writes wait from now on.
        ws->hold_writes(true);
        const std::size_t sent = 3 * reply_queue_capacity;
        for (std::size_t i = 0; i < sent; ++i) ws->push_text(c.request.dump());

        // One answer in the waiting write, a full queue behind it, and one
        // request whose answer waits for room: then nothing more is read.
        const std::size_t readable = 1 + reply_queue_capacity + 1;
        ASSERT_TRUE(run_until(io, [&] { return ws->reads() >= readable && ws->writes_waiting() == 1; }))
            << "reads " << ws->reads();
        io.restart();
        io.run_for(200ms);
        EXPECT_EQ(ws->reads(), readable);
        EXPECT_EQ(ws->written().size(), 1u);

        // Reading again: every answer comes, in order, none dropped.
        ws->hold_writes(false);
        ASSERT_TRUE(run_until(io, [&] { return ws->written().size() == 1 + sent; })) << ws->written().size();
        EXPECT_EQ(ws->reads(), sent);
        const auto written = ws->written();
        for (std::size_t i = 1; i < written.size(); ++i) {
            ASSERT_EQ(written[i].kind, WrittenFrame::Kind::text);
            ASSERT_EQ(json::parse(written[i].data), c.answer) << i;
        }

        ws->close_inbound();
        ASSERT_TRUE(run_until(io, [&] { return session_ended; }));
        hub->consoles.write([&](auto& consoles) {
            EXPECT_TRUE(consoles.empty());
        });
    }
}

}  // namespace
}  // namespace kiv::hub
