#pragma once

// Threads for work that blocks (Argon2, file reads), apart from the runtime's
// own threads. run_blocking() runs a job there and resumes the caller on its
// own executor. A job that throws is a broken invariant: the process ends with
// the caller's expectation text ("hashing task", "verify task").

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/error.hpp"

namespace kiv::hub {

class BlockingPool {
public:
    // At least 4 threads, so the 4 permitted sign-in checks run side by side.
    explicit BlockingPool(std::size_t threads = 4)
        : pool_(std::make_unique<boost::asio::thread_pool>(threads < 4 ? 4 : threads)) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() {
        if (pool_->get_executor().running_in_this_thread()) {
            // The last owner went away inside a job: a thread cannot join
            // itself, so the stopped pool is left to the end of the process.
            pool_->stop();
            (void)pool_.release();
            return;
        }
        pool_->join();
    }

    boost::asio::thread_pool::executor_type executor() { return pool_->get_executor(); }

private:
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

namespace detail {

[[noreturn]] void blocking_job_failed(const std::string& expectation, std::exception_ptr error);

// Runs the job; an escaping exception ends the process.
template <class R, class F>
R run_job(F& job, const std::string& expectation) {
    try {
        return job();
    } catch (...) {
        blocking_job_failed(expectation, std::current_exception());
    }
}

}  // namespace detail

// A plain asynchronous operation rather than a coroutine of its own: the job
// is posted to the pool and its result dispatched back to the caller's
// executor, which counts as busy meanwhile.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, std::string expectation, F job) {
    using R = std::invoke_result_t<F>;
    using Signature = std::conditional_t<std::is_void_v<R>, void(), void(R)>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
        [&pool](auto handler, std::string expectation, F job) {
            auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(pool.executor(), [handler = std::move(handler), home = std::move(home),
                                                expectation = std::move(expectation), job = std::move(job)]() mutable {
                if constexpr (std::is_void_v<R>) {
                    detail::run_job<R>(job, expectation);
                    boost::asio::dispatch(home, std::move(handler));
                } else {
                    R result = detail::run_job<R>(job, expectation);
                    boost::asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                }
            });
        },
        boost::asio::use_awaitable, std::move(expectation), std::move(job));
}

}  // namespace kiv::hub
