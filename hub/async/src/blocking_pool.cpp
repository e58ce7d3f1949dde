#include "kiv/hub/async/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "kiv/hub/async/thread_priority.hpp"

namespace kiv::hub {

struct BlockingPool::Threads {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
    std::vector<std::thread> threads;
    std::mutex running_lock;
    std::condition_variable all_ended;
    std::size_t running = 0;  // threads still inside io.run()
    bool orphaned = false;    // the last owner went away inside a job
};

BlockingPool::BlockingPool(std::size_t threads, int lower_by) : threads_(std::make_unique<Threads>()) {
    const auto count = std::max<std::size_t>(threads, 4);
    threads_->threads.reserve(count);
    threads_->running = count;
    for (std::size_t i = 0; i < count; ++i) {
        threads_->threads.emplace_back([state = threads_.get(), lower_by] {
            lower_this_thread_priority(lower_by);
            state->io.run();
            bool last_of_orphan = false;
            {
                std::lock_guard lock(state->running_lock);
                --state->running;
                last_of_orphan = state->orphaned && state->running == 0;
                state->all_ended.notify_all();
            }
            // Nobody joins an orphaned pool's threads: the last one out
            // frees what they shared.
            if (last_of_orphan) delete state;
        });
    }
}

BlockingPool::~BlockingPool() {
    if (threads_->io.get_executor().running_in_this_thread()) {
        // The last owner went away inside a job: a thread cannot join
        // itself, so the threads are let go and the last to leave io.run()
        // frees the state (this thread is still inside it, so one will).
        {
            std::lock_guard lock(threads_->running_lock);
            threads_->orphaned = true;
        }
        threads_->io.stop();
        for (auto& thread : threads_->threads) {
            if (thread.joinable()) thread.detach();
        }
        (void)threads_.release();
        return;
    }
    threads_->keep.reset();
    for (auto& thread : threads_->threads) {
        if (thread.joinable()) thread.join();
    }
}

bool BlockingPool::finish(std::chrono::steady_clock::time_point deadline) {
    threads_->keep.reset();
    {
        std::unique_lock lock(threads_->running_lock);
        if (!threads_->all_ended.wait_until(lock, deadline, [this] { return threads_->running == 0; })) return false;
    }
    for (auto& thread : threads_->threads) {
        if (thread.joinable()) thread.join();
    }
    return true;
}

BlockingPool::executor_type BlockingPool::executor() { return threads_->io.get_executor(); }

std::size_t BlockingPool::thread_count() const { return threads_->threads.size(); }

}  // namespace kiv::hub
