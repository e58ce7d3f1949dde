#pragma once

// A many-receiver channel with a fixed backlog. Sending never waits; a value
// sent while nobody listens is dropped. Each receiver reads from its own
// cursor; one that fell more than `capacity` values behind gets one Lagged
// notice with the count it missed and then continues from the oldest value
// still kept. When the last sender is gone, receivers drain what is left and
// then get Closed. A receiver can share its wake-up with other sources
// (subscribe with a Notify), so one task can wait on all of them at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

// One sent value as all its receivers share it, with its encoding for the
// wire, made once: a console event goes to every console, and written once
// per console it cost as many times the work. No receiver waits for
// another: one that finds no encoding yet makes its own, and the first made
// is kept.
template <class T>
class BroadcastValue {
public:
    explicit BroadcastValue(T value) : value_(std::move(value)) {}
    BroadcastValue(const BroadcastValue&) = delete;
    BroadcastValue& operator=(const BroadcastValue&) = delete;
    ~BroadcastValue() { delete encoded_.load(std::memory_order_acquire); }

    const T& value() const { return value_; }

    // `encode(value)` gives the text; every call must pass the same encoding.
    template <class Encode>
    const std::string& encoded(Encode&& encode) const {
        if (const auto* text = encoded_.load(std::memory_order_acquire)) return *text;
        auto made = std::make_unique<const std::string>(std::forward<Encode>(encode)(value_));
        const std::string* kept = nullptr;
        if (encoded_.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) return *made.release();
        return *kept;
    }

private:
    T value_;
    mutable std::atomic<const std::string*> encoded_{nullptr};
};

template <class T>
using SharedBroadcastItem = std::variant<std::shared_ptr<const BroadcastValue<T>>, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

    std::mutex mutex;
    std::size_t capacity;
    std::vector<std::shared_ptr<const BroadcastValue<T>>> ring;
    std::uint64_t next_seq = 0;  // sequence number the next value gets
    std::size_t receivers = 0;
    bool closed = false;
    // One entry per receiver; receivers may share a Notify.
    std::unordered_multiset<Notify*> waiters;
    // Paused receivers' Notify, rung only on the close.
    std::unordered_multiset<Notify*> sleepers;

    std::uint64_t oldest_kept() const { return next_seq > capacity ? next_seq - capacity : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) = delete;
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;

    ~BroadcastReceiver() {
        std::lock_guard lock(state_->mutex);
        auto& from = paused_ ? state_->sleepers : state_->waiters;
        auto it = from.find(notify_.get());
        if (it != from.end()) from.erase(it);
        --state_->receivers;
    }

    // A paused receiver takes nothing and is rung only by the close: what is
    // sent while it is paused is dropped for it. For a reader that would drop
    // every value anyway and should not wake for each.
    void pause() {
        std::lock_guard lock(state_->mutex);
        if (paused_) return;
        paused_ = true;
        auto it = state_->waiters.find(notify_.get());
        if (it != state_->waiters.end()) state_->waiters.erase(it);
        state_->sleepers.insert(notify_.get());
    }

    // From here on the receiver sees what is sent after this call, as a new
    // subscriber would.
    void resume() {
        std::lock_guard lock(state_->mutex);
        if (!paused_) return;
        paused_ = false;
        cursor_ = state_->next_seq;
        auto it = state_->sleepers.find(notify_.get());
        if (it != state_->sleepers.end()) state_->sleepers.erase(it);
        state_->waiters.insert(notify_.get());
    }

    // The next value, a Lagged notice, or Closed; none when nothing is ready.
    std::optional<BroadcastItem<T>> try_recv() {
        auto item = try_recv_shared();
        if (!item) return std::nullopt;
        if (auto* lag = std::get_if<Lagged>(&*item)) return BroadcastItem<T>{*lag};
        if (std::holds_alternative<Closed>(*item)) return BroadcastItem<T>{Closed{}};
        return BroadcastItem<T>{std::in_place_index<0>, std::get<0>(*item)->value()};
    }

    // As try_recv, but the value is the one the sender sent, not a copy.
    std::optional<SharedBroadcastItem<T>> try_recv_shared() {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (paused_) {
            if (s.closed) return SharedBroadcastItem<T>{Closed{}};
            return std::nullopt;
        }
        const auto oldest = s.oldest_kept();
        if (cursor_ < oldest) {
            Lagged lag{oldest - cursor_};
            cursor_ = oldest;
            return SharedBroadcastItem<T>{lag};
        }
        if (cursor_ < s.next_seq) {
            const auto& slot = s.ring[cursor_ % s.capacity];
            ++cursor_;
            return SharedBroadcastItem<T>{std::in_place_index<0>, slot};
        }
        if (s.closed) return SharedBroadcastItem<T>{Closed{}};
        return std::nullopt;
    }

    // Every value still kept from the cursor on (from the oldest kept when the
    // cursor fell behind) that `keep` accepts, oldest first; the cursor moves
    // past them all. For a receiver that has just been told it lagged and
    // replaces the backlog with a fresh view of the state: from here on it is
    // as far ahead as it can be, not at the edge of the backlog. The senders
    // wait on the mutex while the backlog is copied, so what the receiver
    // would throw away is not copied at all; `keep` runs under that mutex.
    template <class Keep>
    std::vector<T> catch_up(Keep keep) {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        std::vector<T> kept;
        const auto from = std::max(cursor_, s.oldest_kept());
        for (auto seq = from; seq < s.next_seq; ++seq) {
            const auto& value = s.ring[seq % s.capacity]->value();
            if (keep(value)) kept.push_back(value);
        }
        cursor_ = s.next_seq;
        return kept;
    }

    // Waits for the next item. Cancellable. Not for a receiver whose Notify
    // has another waiter.
    boost::asio::awaitable<BroadcastItem<T>> recv() {
        for (;;) {
            if (auto item = try_recv()) co_return std::move(*item);
            co_await notify_->async_wait(boost::asio::use_awaitable);
        }
    }

private:
    template <class U>
    friend class BroadcastSender;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::shared_ptr<Notify> notify)
        : state_(std::move(state)), notify_(notify ? std::move(notify) : std::make_shared<Notify>()) {
        std::lock_guard lock(state_->mutex);
        cursor_ = state_->next_seq;
        ++state_->receivers;
        state_->waiters.insert(notify_.get());
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t cursor_ = 0;
    bool paused_ = false;
};

// The sending end. Copies share one channel; it closes when the last copy goes.
template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)),
          closer_(std::make_shared<Closer>(state_)) {}

    // Returns the number of receivers that will see the value (0: dropped).
    std::size_t send(T value) const {
        // Made before the lock is taken; the value a slot held is freed after
        // it is released.
        auto shared = std::make_shared<const BroadcastValue<T>>(std::move(value));
        std::size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            auto& s = *state_;
            receivers = s.receivers;
            if (receivers == 0) return 0;
            s.ring[s.next_seq % s.capacity].swap(shared);
            ++s.next_seq;
            // Notify under the lock: receivers unregister under it too, so
            // every pointer here is alive. notify() only posts.
            for (auto* n : s.waiters) n->notify();
        }
        return receivers;
    }

    // `notify` (optional) is rung on every value and on the close; give a
    // shared one to wait on this receiver beside other sources.
    std::unique_ptr<BroadcastReceiver<T>> subscribe(std::shared_ptr<Notify> notify = nullptr) const {
        return std::unique_ptr<BroadcastReceiver<T>>(new BroadcastReceiver<T>(state_, std::move(notify)));
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    struct Closer {
        explicit Closer(std::shared_ptr<detail::BroadcastState<T>> s) : state(std::move(s)) {}
        ~Closer() {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            for (auto* n : state->waiters) n->notify();
            for (auto* n : state->sleepers) n->notify();
        }
        std::shared_ptr<detail::BroadcastState<T>> state;
    };

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::shared_ptr<Closer> closer_;
};

}  // namespace kiv::hub
