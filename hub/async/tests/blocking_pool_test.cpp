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
