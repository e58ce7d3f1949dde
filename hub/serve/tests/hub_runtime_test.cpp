// The hub's runtime with a real hub on loopback: consoles on a context that
// two threads run, PCs on single-threaded contexts of their own threads, the
// start context on the thread that runs it; a stop asked for in each way
// ends every thread with the listeners closed, well within the stop limit
// (past it the process would end with status 1).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/serve/hub_runtime.hpp"
#include "console_client.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

unsigned short unused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool can_bind(unsigned short port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(at, ec);
    return !ec;
}

// The thread that runs a job posted to `executor`; none when no thread ran
// it within 10 s.
std::optional<std::thread::id> thread_of(const asio::any_io_executor& executor) {
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto id = ran->get_future();
    asio::post(executor, [ran] { ran->set_value(std::this_thread::get_id()); });
    if (id.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return id.get();
}

// The nice value of the thread that runs a job posted to `executor`.
std::optional<int> nice_of(const asio::any_io_executor& executor) {
    auto ran = std::make_shared<std::promise<int>>();
    auto nice = ran->get_future();
    asio::post(executor, [ran] { ran->set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
    if (nice.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return nice.get();
}

// The threads of two jobs posted to `executor` that each wait for the other
// to have started: both finish only when two threads run the context.
std::set<std::thread::id> two_threads_of(const asio::any_io_executor& executor) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
        bool alone = false;  // a job gave up waiting for the other
        std::set<std::thread::id> threads;
    };
    auto meeting = std::make_shared<Meeting>();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 2; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        asio::post(executor, [meeting, finished] {
            std::unique_lock lock(meeting->mutex);
            ++meeting->count;
            meeting->threads.insert(std::this_thread::get_id());
            meeting->arrived.notify_all();
            if (!meeting->arrived.wait_for(lock, 10s, [&] { return meeting->count == 2; })) meeting->alone = true;
            finished->set_value();
        });
    }
    for (auto& d : done) d.wait();
    std::lock_guard lock(meeting->mutex);
    return meeting->alone ? std::set<std::thread::id>{} : meeting->threads;
}

StartOptions loopback_options(unsigned short console_port, unsigned short pc_port) {
    StartOptions options;
    options.console_bind = "127.0.0.1:" + std::to_string(console_port);
    options.agent_bind = "127.0.0.1:" + std::to_string(pc_port);
    options.config.console_origins = default_console_origins();
    options.config.liveness_every.reset();
    return options;
}

// Asks the runtime to stop when a failed assertion leaves the test early, so
// the run the test waits for ends.
class StopOnExit {
public:
    explicit StopOnExit(HubRuntime& runtime) : runtime_(runtime) {}
    ~StopOnExit() { runtime_.request_stop(); }

private:
    HubRuntime& runtime_;
};

// Until the console listener takes connections (it is bound on the start
// context after run() begins); false when it did not within 20 s.
bool wait_for_listener(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool serves_console(unsigned short port) {
    if (!wait_for_listener(port)) return false;
    asio::io_context client_io;
    testing::ConsoleClient console(client_io, port);
    return console.welcome["type"] == "welcome";
}

bool serves_pcs(unsigned short port) {
    return testing::run_command("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port) + "/health").out ==
           "ok";
}

TEST(HubRuntime, ConsolesAndPcsRunOnTheirOwnThreadsAndTheHubServesBoth) {
    const auto console_port = unused_port();
    const auto pc_port = unused_port();
    HubRuntime runtime;
    ASSERT_EQ(runtime.sizes().console_threads, 2);
    ASSERT_EQ(runtime.sizes().pc_threads, 4);
    ASSERT_EQ(runtime.sizes().stop_limit, 5s);
    runtime.start(loopback_options(console_port, pc_port), StartVoice{"kiv_hub", "hub", true});

    std::promise<std::thread::id> runner;
    auto runner_id = runner.get_future();
    auto outcome = std::async(std::launch::async, [&] {
        runner.set_value(std::this_thread::get_id());
        return runtime.run();
    });
    const StopOnExit stop_on_exit(runtime);
    const auto runner_thread = runner_id.get();

    const auto console_threads = two_threads_of(runtime.console_executor());
    EXPECT_EQ(console_threads.size(), 2u);
    std::set<std::thread::id> pc_threads;
    const auto pcs = runtime.pc_executors();
    ASSERT_EQ(pcs.size(), 4u);
    for (const auto& pc : pcs) {
        const auto id = thread_of(pc);
        ASSERT_TRUE(id);
        EXPECT_FALSE(console_threads.count(*id)) << "a PC context shares a console thread";
        pc_threads.insert(*id);
    }
    EXPECT_EQ(pc_threads.size(), 4u) << "each PC context has a thread of its own";
    // The start context runs on the thread that runs the hub, which serves no PC.
    EXPECT_EQ(thread_of(runtime.start_executor()), runner_thread);
    EXPECT_FALSE(pc_threads.count(runner_thread)) << "the start thread serves PCs";
    // PCs yield the processor to the rest of the hub.
    const auto runner_nice = nice_of(runtime.start_executor());
    ASSERT_TRUE(runner_nice);
    for (const auto& pc : pcs) {
        EXPECT_EQ(nice_of(pc), std::min(*runner_nice + runtime.sizes().pc_priority_lower_by, 19));
    }
    // Both console threads are made alike; one stands for the two.
    EXPECT_EQ(nice_of(runtime.console_executor()), runner_nice);
    // PIN checks yield to the PCs too.
    EXPECT_EQ(nice_of(runtime.blocking_pool()->executor()),
              std::min(*runner_nice + runtime.sizes().pc_priority_lower_by + BlockingPool::lower_priority_by, 19));

    EXPECT_TRUE(serves_console(console_port));
    EXPECT_TRUE(serves_pcs(pc_port));

    runtime.request_stop();
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), StartOutcome::stopped);
    EXPECT_TRUE(can_bind(console_port));
    EXPECT_TRUE(can_bind(pc_port));
}

TEST(HubRuntime, EveryWayOfStoppingEndsTheHubAndItsThreads) {
    enum class Stop { request, request_while_starting, signal, destroy_background };
    const struct {
        const char* name;
        Stop stop;
    } cases[] = {
        {"request_stop from another thread", Stop::request},
        {"request_stop before the hub serves", Stop::request_while_starting},
        {"SIGTERM", Stop::signal},
        {"runtime destroyed while running in the background", Stop::destroy_background},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto console_port = unused_port();
        const auto pc_port = unused_port();
        auto options = loopback_options(console_port, pc_port);
        options.config.data_dir = dir.path() / "data";
        std::optional<StartOutcome> outcome;
        {
            HubRuntime runtime;
            if (c.stop == Stop::signal) runtime.stop_on_signals();
            runtime.start(std::move(options), StartVoice{"kiv_hub", "hub", true});
            std::future<StartOutcome> running;
            if (c.stop == Stop::destroy_background) {
                runtime.run_in_background();
            } else {
                running = std::async(std::launch::async, [&] { return runtime.run(); });
            }
            const StopOnExit stop_on_exit(runtime);
            if (c.stop == Stop::request_while_starting) {
                runtime.request_stop();
            } else {
                ASSERT_TRUE(serves_console(console_port));
            }
            if (c.stop == Stop::request) runtime.request_stop();
            if (c.stop == Stop::signal) ::kill(::getpid(), SIGTERM);
            if (running.valid()) {
                ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
                outcome = running.get();
            }
        }
        if (c.stop != Stop::destroy_background) {
            EXPECT_EQ(outcome, StartOutcome::stopped);
        }
        EXPECT_TRUE(can_bind(console_port));
        EXPECT_TRUE(can_bind(pc_port));
        // The hub opened its data and closed it whole.
        const auto check = testing::run_command("sqlite3 " + (dir.path() / "data" / "hub.db").string() +
                                                " 'PRAGMA integrity_check;' 2>&1");
        EXPECT_EQ(check.out, "ok\n");
    }
}

// A job on the hub's blocking pool that the test holds until it lets go.
struct HeldJob {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> let_go{false};

    void let_it_end() {
        if (!let_go.exchange(true)) release.set_value();
    }
};

// A console's coroutine waiting for a blocking job, both holding the hub.
asio::awaitable<void> hold_hub_in_job(std::shared_ptr<Hub> hub, std::shared_ptr<HeldJob> job) {
    auto& pool = *hub->blocking;
    // Named, not a temporary in the co_await: g++ 12 lets go of such a
    // temporary's captures twice.
    auto held = [hub, job] {
        job->started.set_value();
        job->released.wait();
        return true;
    };
    (void)co_await run_blocking(pool, "held job", std::move(held));
}

// Lets the held job end and asks the runtime, if still there, to stop when
// a failed assertion leaves the test early.
class EndOnExit {
public:
    EndOnExit(HeldJob& job, std::unique_ptr<HubRuntime>& runtime) : job_(job), runtime_(runtime) {}
    ~EndOnExit() {
        job_.let_it_end();
        if (runtime_) runtime_->request_stop();
    }

private:
    HeldJob& job_;
    std::unique_ptr<HubRuntime>& runtime_;
};

// The hub's last owner is a console's coroutine waiting for a blocking job
// (a PIN check, a package hash) when the hub is asked to stop: the runtime
// waits for the job before it ends the contexts the job's result goes to,
// and the hub is let go once, with the runtime.
TEST(HubRuntime, AStopWaitsForABlockingJobThatHoldsTheHub) {
    const auto console_port = unused_port();
    const auto pc_port = unused_port();
    auto runtime = std::make_unique<HubRuntime>();
    runtime->start(loopback_options(console_port, pc_port), StartVoice{"kiv_hub", "hub", true});
    auto job = std::make_shared<HeldJob>();
    auto started = job->started.get_future();
    auto running = std::async(std::launch::async, [&runtime] { return runtime->run(); });
    const EndOnExit end_on_exit(*job, runtime);
    ASSERT_TRUE(serves_console(console_port));

    HubConfig config;
    config.console_origins = default_console_origins();
    config.liveness_every.reset();
    auto hub = open_hub(std::move(config), runtime->blocking_pool());
    ASSERT_TRUE(hub) << hub.error().full_text();
    const std::weak_ptr<Hub> watched = *hub;
    asio::co_spawn(runtime->console_executor(), hold_hub_in_job(std::move(*hub), job), asio::detached);
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);

    runtime->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!can_bind(console_port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(can_bind(console_port)) << "the hub did not stop serving";
    EXPECT_EQ(running.wait_for(1s), std::future_status::timeout) << "the runtime ended while a job still ran";

    job->let_it_end();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get(), StartOutcome::stopped);
    runtime.reset();
    EXPECT_TRUE(watched.expired()) << "the hub outlived its runtime";
}

TEST(HubRuntime, AHubThatCannotBindEndsItsRunAndEveryThread) {
    asio::io_context holder_io;
    tcp::acceptor taken(holder_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto taken_port = taken.local_endpoint().port();
    const auto free_port = unused_port();
    const struct {
        const char* name;
        unsigned short console_port;
        unsigned short pc_port;
    } cases[] = {
        {"console port taken", taken_port, free_port},
        {"PC port taken", free_port, taken_port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubRuntime runtime;
        runtime.start(loopback_options(c.console_port, c.pc_port), StartVoice{"kiv_hub", "hub", true});
        auto outcome = std::async(std::launch::async, [&] { return runtime.run(); });
        const StopOnExit stop_on_exit(runtime);
        ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), StartOutcome::not_bound);
        EXPECT_TRUE(can_bind(free_port)) << "the listener that was bound is given back";
    }
}

}  // namespace
}  // namespace kiv::hub
