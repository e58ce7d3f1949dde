// Consoles served on a context of their own: with every thread of the PC
// side's context held up, a console still connects, signs in and gets its
// state, over a real WebSocket with Beast's client.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "console_client.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using testing::ConsoleClient;
using nlohmann::json;
using namespace std::chrono_literals;

// The next event that is not the accounts broadcast of a sign-in.
json answer(ConsoleClient& console) {
    for (;;) {
        // Events skipped here are consumed, so a later read on the same console will not see them.
        auto event = console.recv();
        if (event["type"] != "users") return event;
    }
}

// Keeps every thread of a context busy until released.
class Hold {
public:
    explicit Hold(asio::io_context& io, int threads) {
        // A shared future lets each posted handler wait on its own copy, and one set_value frees
        // them all.
        auto released = released_.get_future().share();
        for (int i = 0; i < threads; ++i) {
            std::promise<void> entered;
            auto in = entered.get_future();
            asio::post(io, [released, e = std::move(entered)]() mutable {
                e.set_value();
                released.wait();
            });
            // Waiting for each handler to start before posting the next puts each on a different
            // thread. With more handlers than threads running the context, this wait would never
            // end.
            in.wait();
        }
    }
    ~Hold() { release(); }
    void release() {
        // A second set_value would throw, and the destructor calls this again after an explicit
        // release.
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

TEST(ConsoleExecutor, ConsoleIsServedWhileThePcContextIsHeldUp) {
    HubConfig config;
    config.console_origins = default_console_origins();
    config.liveness_every.reset();
    auto opened = open_hub(config);
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto hub = *opened;
    ASSERT_TRUE(insert_user(*hub->store, "Tea", protocol::Role::teacher, hash_pin("teacher-pin-7"),
                            hub->now_ms()));

    asio::io_context pc_io;
    asio::io_context console_io;
    // The guards keep run() from returning while a context has no work, so both threads last until
    // stop().
    auto pc_work = asio::make_work_guard(pc_io);
    auto console_work = asio::make_work_guard(console_io);
    // Port 0 lets the system pick a free port, which is read back below for the clients.
    auto console = bind_listener(console_io.get_executor(), "127.0.0.1:0");
    auto pc = bind_listener(pc_io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(console && pc);
    const auto port = (*console)->local_endpoint().port();
    auto shutdown = std::make_shared<ShutdownSender>(0);
    // The serving coroutine runs on the PC context while the console listener carries the console
    // context's executor.
    auto served = asio::co_spawn(pc_io, serve_hub(hub, std::move(*console), std::move(*pc), shutdown),
                                 asio::use_future);
    std::thread pc_thread([&pc_io] { pc_io.run(); });
    std::thread console_thread([&console_io] { console_io.run(); });

    {
        asio::io_context client_io;
        // Up and serving before the PC side is held.
        ConsoleClient first(client_io, port);
        EXPECT_EQ(first.welcome["type"], "welcome");

        // The count matches the one thread that runs pc_io.
        Hold hold(pc_io, 1);
        ConsoleClient second(client_io, port);
        EXPECT_EQ(second.welcome["type"], "welcome");
        // The name is typed in lower case, yet the answer must carry the stored spelling, "Tea".
        second.send(testing::login_request("tea", "teacher-pin-7"));
        auto auth = answer(second);
        EXPECT_EQ(auth["result"]["user"], (json{{"name", "Tea"}, {"role", "teacher"}}));
        std::vector<std::string> replies;
        for (int i = 0; i < 4; ++i) replies.push_back(answer(second)["type"]);
        EXPECT_EQ(replies, (std::vector<std::string>{"snapshot", "room", "presenting", "class"}));
        // Released only after the last reply was read, and before the shutdown, which needs pc_io
        // to finish serve_hub.
        hold.release();
    }

    shutdown->send(1);
    // A failed EXPECT carries on, so the threads are still joined; destroying a joinable thread
    // would end the process.
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    pc_io.stop();
    console_io.stop();
    pc_thread.join();
    console_thread.join();
    // If serving never finished, get() would block forever now that its context is stopped.
    if (served.wait_for(0s) == std::future_status::ready) EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace kiv::hub
