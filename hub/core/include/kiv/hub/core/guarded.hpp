#pragma once

// A value and the ranked lock that guards it, as one object: the value is
// reached only inside read(fn) or write(fn), which hold the lock for exactly
// the call. Which lock guards which field is then said by the type, and the
// rank check of the lock covers every access.
//
// A lock is never held across a suspension: a callback whose result is an
// awaitable (a coroutine, or a lambda returning one) does not satisfy the
// accessors' constraint, so such an access does not build.

#include <concepts>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/ranked_mutex.hpp"

namespace kiv::hub {

namespace detail {

template <class T>
struct is_asio_awaitable : std::false_type {};
template <class T, class Executor>
struct is_asio_awaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

}  // namespace detail

// Anything a coroutine could co_await: Asio's awaitable, or a type with the
// awaiter members or its own operator co_await.
template <class T>
concept Awaitable = detail::is_asio_awaitable<std::remove_cvref_t<T>>::value ||
                    requires(std::remove_cvref_t<T>& t) { t.await_ready(); } ||
                    requires(std::remove_cvref_t<T>& t) { t.operator co_await(); };

// A callback that may run while a lock is held: called with the guarded
// value, it finishes before it returns.
template <class F, class Arg>
concept GuardedCallback = std::invocable<F, Arg> && !Awaitable<std::invoke_result_t<F, Arg>>;

template <class T, class Mutex = RankedMutex>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(LockRank rank, std::string_view name, Args&&... args)
        : mutex_(rank, name), value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The value for changing, under the lock taken exclusively.
    template <class F>
        requires GuardedCallback<F, T&>
    decltype(auto) write(F&& fn) {
        std::unique_lock lock(mutex_);
        return std::invoke(std::forward<F>(fn), value_);
    }

    // The value for reading: a reader-writer lock is taken shared, a mutex
    // exclusively.
    template <class F>
        requires GuardedCallback<F, const T&>
    decltype(auto) read(F&& fn) const {
        if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
            std::shared_lock lock(mutex_);
            return std::invoke(std::forward<F>(fn), std::as_const(value_));
        } else {
            std::unique_lock lock(mutex_);
            return std::invoke(std::forward<F>(fn), std::as_const(value_));
        }
    }

    // A copy taken under the lock.
    T copy() const {
        return read([](const T& value) { return value; });
    }

    std::string_view name() const { return mutex_.name(); }
    LockRank rank() const { return mutex_.rank(); }

private:
    mutable Mutex mutex_;
    T value_;
};

// A value whose lock many readers may hold at once.
template <class T>
using SharedGuarded = Guarded<T, RankedSharedMutex>;

}  // namespace kiv::hub
