#pragma once

// A wake-up for one waiting coroutine. notify() either wakes the waiter or
// leaves a permit that the next wait consumes at once, so a wake-up that comes
// before the wait is never lost. Completions are always posted to the waiter's
// executor, never run inline under the mutex. A waiting operation can be
// cancelled (task abort); it then completes with operation_aborted.

#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace kiv::hub {

namespace detail {

// Boost 1.81's any_completion_handler move-assignment recurses forever;
// handlers here are only ever moved by construction or swap().
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Where a waiter completes: its handler's own executor, asked never to run
// the completion inline. The preference is taken before the handler's type is
// erased: through any_completion_handler's executor it is lost, and a waiter
// on the notifier's strand would resume inside notify(), under the caller's
// lock.
using CompletionExecutor = boost::asio::any_io_executor;

template <class Handler>
CompletionExecutor never_blocking_executor(const Handler& handler) {
    return boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                               boost::asio::execution::blocking.never);
}

// Posts the handler's completion with the given code.
inline void post_completion(WaitHandler handler, const CompletionExecutor& ex, boost::system::error_code ec) {
    ex.execute([h = std::move(handler), ec]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
    });
}

}  // namespace detail

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    ~Notify() {
        // A waiter still parked here would never complete; wake it as aborted.
        detail::WaitHandler waiter;
        detail::CompletionExecutor ex;
        {
            std::lock_guard lock(mutex_);
            waiter.swap(waiter_);
            ex = std::move(waiter_executor_);
        }
        if (waiter) detail::post_completion(std::move(waiter), ex, boost::asio::error::operation_aborted);
    }

    void notify() {
        detail::WaitHandler waiter;
        detail::CompletionExecutor ex;
        {
            std::lock_guard lock(mutex_);
            if (waiter_) {
                waiter.swap(waiter_);
                ex = std::move(waiter_executor_);
            } else {
                permit_ = true;
            }
        }
        if (waiter) detail::post_completion(std::move(waiter), ex, {});
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto ex = detail::never_blocking_executor(handler);
                start_wait(detail::WaitHandler(std::move(handler)), std::move(ex));
            },
            token);
    }

private:
    void start_wait(detail::WaitHandler handler, detail::CompletionExecutor ex) {
        std::unique_lock lock(mutex_);
        if (permit_) {
            permit_ = false;
            lock.unlock();
            detail::post_completion(std::move(handler), ex, {});
            return;
        }
        if (waiter_) {
            // One waiter at a time; a second one is a programming error.
            lock.unlock();
            detail::post_completion(std::move(handler), ex, boost::asio::error::already_started);
            return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter_.swap(handler);
        waiter_executor_ = std::move(ex);
        if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) { cancel_wait(); });
        }
    }

    void cancel_wait() {
        detail::WaitHandler waiter;
        detail::CompletionExecutor ex;
        {
            std::lock_guard lock(mutex_);
            waiter.swap(waiter_);
            ex = std::move(waiter_executor_);
        }
        if (waiter) detail::post_completion(std::move(waiter), ex, boost::asio::error::operation_aborted);
    }

    std::mutex mutex_;
    bool permit_ = false;
    detail::WaitHandler waiter_;
    detail::CompletionExecutor waiter_executor_;
};

}  // namespace kiv::hub
