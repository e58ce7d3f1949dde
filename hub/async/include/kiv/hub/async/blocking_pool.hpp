#pragma once

// Threads for work that blocks (Argon2, file reads), apart from the runtime's
// own threads and at a lower scheduling priority than they are, so that the
// I/O threads take a core back from a job at once. run_blocking() runs a job
// there and resumes the caller on its own executor. A job that throws is a
// broken invariant: the process ends with the caller's expectation text
// ("hashing task", "verify task").

#include <chrono>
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
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/error.hpp"

namespace kiv::hub {

class BlockingPool {
public:
    // How much lower than the I/O threads it serves the pool's threads run
    // (a hub runtime counts from its lowest ones, the PC threads).
    // Argon2 keeps a core busy for tens of milliseconds per PIN check; on a
    // small machine four of them would otherwise take every core from the
    // I/O threads, and every console would wait for the sign-in burst.
    static constexpr int lower_priority_by = 10;

    // At least 4 threads, so the 4 permitted sign-in checks run side by side.
    explicit BlockingPool(std::size_t threads = 4, int lower_by = lower_priority_by);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for the jobs already posted, then joins the threads. Inside one
    // of its own jobs (the last owner let go there) it stops the pool instead
    // and the last thread out frees it; a thread that posts to executor()
    // must therefore still own the pool until the post has returned.
    ~BlockingPool();

    // Lets the threads run out of work (the jobs posted so far and any they
    // post) and joins them; a job posted later never runs. False, with the
    // threads left running, when they have not finished by `deadline`. A
    // runtime calls it before it destroys the contexts the jobs' results go
    // to. Never from a job.
    bool finish(std::chrono::steady_clock::time_point deadline);

    using executor_type = boost::asio::io_context::executor_type;
    executor_type executor();
    std::size_t thread_count() const;

    struct Threads;

private:
    std::unique_ptr<Threads> threads_;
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
