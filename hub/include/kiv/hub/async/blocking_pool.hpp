#pragma once

// Threads for work that blocks (Argon2, file reads), apart from the runtime's
// own threads. run_blocking() runs a job there and resumes the caller on its
// own executor. A job that throws is a broken invariant: the process ends with
// the caller's expectation text ("hashing task", "verify task").

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/error.hpp"

namespace kiv::hub {

class BlockingPool {
public:
    // At least 4 threads, so the 4 permitted sign-in checks run side by side.
    explicit BlockingPool(std::size_t threads = 4) : pool_(threads < 4 ? 4 : threads) {}
    ~BlockingPool() { pool_.join(); }

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    void join() { pool_.join(); }

private:
    boost::asio::thread_pool pool_;
};

namespace detail {

[[noreturn]] void blocking_job_failed(const std::string& expectation, std::exception_ptr error);

// A plain coroutine function rather than a capturing lambda: its parameters
// live in the coroutine frame.
template <class R, class F>
boost::asio::awaitable<R> blocking_job(F job, std::string expectation) {
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            co_return;
        } else {
            co_return job();
        }
    } catch (...) {
        blocking_job_failed(expectation, std::current_exception());
    }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, std::string expectation, F job) {
    using R = std::invoke_result_t<F>;
    co_return co_await boost::asio::co_spawn(
        pool.executor(), detail::blocking_job<R>(std::move(job), std::move(expectation)), boost::asio::use_awaitable);
}

}  // namespace kiv::hub
