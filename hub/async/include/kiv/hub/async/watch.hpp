#pragma once

// A single-value cell with many readers. send() replaces the value and wakes
// every reader, even when the new value equals the old one. A reader's
// changed() completes once a version newer than the one it last saw exists,
// or reports closed when the sender is gone. A reader can share its wake-up
// with other sources (share_wake_up), so one task can wait on all of them at
// once and read each with try_changed().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    // One entry per reader; readers may share a Notify.
    std::unordered_multiset<Notify*> waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {
        seen_ = other.seen_;
    }
    WatchReceiver& operator=(const WatchReceiver&) = delete;

    ~WatchReceiver() {
        std::lock_guard lock(state_->mutex);
        forget_wake_up();
    }

    // From now on every send and the close ring `notify` instead of this
    // reader's own wake-up. Not for a reader that is waiting in changed().
    void share_wake_up(std::shared_ptr<Notify> notify) {
        std::lock_guard lock(state_->mutex);
        forget_wake_up();
        notify_ = std::move(notify);
        state_->waiters.insert(notify_.get());
    }

    // A copy of the latest value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // changed() without waiting: true (and the version marked seen) when a
    // newer version exists, false when the sender is gone and no newer
    // version is left to see, none otherwise.
    std::optional<bool> try_changed() {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        if (state_->closed) return false;
        return std::nullopt;
    }

    // True when a newer version exists; false when the sender is gone and no
    // newer version is left to see. Cancellable. Not for a reader whose
    // wake-up has another waiter.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) co_return false;
            }
            co_await notify_->async_wait(boost::asio::use_awaitable);
        }
    }

private:
    template <class U>
    friend class WatchSender;

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), notify_(std::make_shared<Notify>()) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        state_->waiters.insert(notify_.get());
    }

    // Under the cell's mutex.
    void forget_wake_up() {
        auto it = state_->waiters.find(notify_.get());
        if (it != state_->waiters.end()) state_->waiters.erase(it);
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t seen_ = 0;
};

// The writing end. Not copyable: the cell closes when its sender goes.
template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;

    ~WatchSender() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        for (auto* n : state_->waiters) n->notify();
    }

    void send(T value) const {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        for (auto* n : state_->waiters) n->notify();
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace kiv::hub
