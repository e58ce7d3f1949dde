#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "kiv/hub/async/blocking_pool.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

int niceness_of_this_thread() {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_FALSE(value == -1 && errno != 0) << "getpriority failed";
    return value;
}

// Runs the job on the pool and waits for its result.
template <class F>
auto on_pool(kiv::hub::BlockingPool& pool, F job) {
    auto result = asio::post(pool.executor(), asio::use_future(job));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
}

}  // namespace

// The pool's threads give way to the I/O threads: each runs lower by the
// asked amount than the thread that made the pool, which keeps its own.
TEST(BlockingPoolPriority, JobsRunLowerThanTheHubsThreads) {
    struct Case {
        int lower_by;
    };
    const std::vector<Case> cases{{kiv::hub::BlockingPool::lower_priority_by}, {3}, {0}};
    const int own = niceness_of_this_thread();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower_by);
        kiv::hub::BlockingPool pool(4, c.lower_by);
        // Every thread of the pool, not only the first to take a job: each
        // job holds its thread until all of them have started.
        std::mutex lock;
        std::condition_variable arrived;
        std::size_t started = 0;
        std::vector<int> seen;
        std::vector<std::future<bool>> jobs;
        for (std::size_t i = 0; i < pool.thread_count(); ++i) {
            jobs.push_back(asio::post(pool.executor(), asio::use_future([&] {
                const int value = niceness_of_this_thread();
                std::unique_lock held(lock);
                seen.push_back(value);
                ++started;
                arrived.notify_all();
                return arrived.wait_for(held, 10s, [&] { return started == pool.thread_count(); });
            })));
        }
        for (auto& job : jobs) ASSERT_TRUE(job.get());
        EXPECT_EQ(seen, std::vector<int>(pool.thread_count(), std::min(own + c.lower_by, 19)));
        EXPECT_EQ(niceness_of_this_thread(), own);
    }
}

// Four PIN checks are permitted at once, so four jobs run side by side:
// each waits until all four have started.
TEST(BlockingPoolPriority, FourJobsRunSideBySide) {
    kiv::hub::BlockingPool pool(1);
    EXPECT_EQ(pool.thread_count(), 4u);
    std::mutex lock;
    std::condition_variable arrived;
    int started = 0;
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(asio::post(pool.executor(), asio::use_future([&] {
            std::unique_lock held(lock);
            ++started;
            arrived.notify_all();
            return arrived.wait_for(held, 10s, [&] { return started == 4; });
        })));
    }
    for (auto& job : jobs) EXPECT_TRUE(job.get());
}

// Dropping the pool finishes what was posted before it goes.
TEST(BlockingPoolPriority, DroppingThePoolFinishesPostedJobs) {
    std::atomic<int> ran{0};
    {
        kiv::hub::BlockingPool pool;
        for (int i = 0; i < 64; ++i) asio::post(pool.executor(), [&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 64);
    kiv::hub::BlockingPool again;
    EXPECT_EQ(on_pool(again, [] { return 7; }), 7);
}

// finish() waits for the jobs posted so far and those they post, says so
// when one outlasts the deadline, and runs nothing posted after it.
TEST(BlockingPoolFinish, WaitsForRunningJobsUpToTheDeadline) {
    std::atomic<int> ran{0};
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    kiv::hub::BlockingPool pool;
    auto executor = pool.executor();
    asio::post(executor, [&, executor] {
        started.set_value();
        released.wait();
        ++ran;
        asio::post(executor, [&ran] { ++ran; });
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

    EXPECT_FALSE(pool.finish(std::chrono::steady_clock::now())) << "a held job outlasts a deadline already past";
    release.set_value();
    EXPECT_TRUE(pool.finish(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(ran.load(), 2) << "the job and the one it posted both ran";

    asio::post(executor, [&ran] { ++ran; });
    EXPECT_TRUE(pool.finish(std::chrono::steady_clock::now()));
    EXPECT_EQ(ran.load(), 2) << "nothing runs once the pool has finished";
}

// What a job holds is let go exactly once, by the time its caller resumes.
TEST(BlockingPoolFinish, AJobsCapturesAreLetGoOnce) {
    auto held = std::make_shared<int>(7);
    const std::weak_ptr<int> watched = held;
    kiv::hub::BlockingPool pool;
    asio::io_context io;
    auto caller = [](kiv::hub::BlockingPool& pool, std::shared_ptr<int> held) -> asio::awaitable<int> {
        auto job = [held] { return *held; };
        co_return co_await kiv::hub::run_blocking(pool, "held job", std::move(job));
    };
    auto result = asio::co_spawn(io, caller(pool, std::move(held)), asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), 7);
    EXPECT_TRUE(pool.finish(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(watched.use_count(), 0);
}
