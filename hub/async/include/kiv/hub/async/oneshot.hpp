#pragma once

// One value from one sender to one receiver. The receiver gets the value, or
// SenderGone when the sender was dropped unsent. The sender can ask whether
// the receiver still exists; a send to a vanished receiver hands the value back.
// An optional shared Notify is rung beside the channel's own, so a receiver
// that reads with try_recv can wait on it together with other sources; or a
// shared ReadyTags is marked with the one-shot's tag, so a receiver of many
// reads only those that settled.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/async/ready_tags.hpp"

namespace kiv::hub {

struct SenderGone {};

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Set (under the mutex, before the ring) once a value or the sender's
    // end is there: a reader polling many one-shots skips the unsettled ones
    // without taking their mutex.
    std::atomic<bool> settled{false};
    Notify notify;
    std::shared_ptr<Notify> also;
    std::shared_ptr<ReadyTags> tags;
    std::size_t tag = 0;

    void ring() {
        notify.notify();
        if (also) also->notify();
        if (tags) tags->mark(tag);
    }
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(std::shared_ptr<Notify> also = nullptr);
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(std::shared_ptr<ReadyTags> tags, std::size_t tag);

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers the value; when the receiver is gone the value comes back.
    std::optional<T> send(T value) {
        if (!state_) return value;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) return value;
        state->value = std::move(value);
        state->settled.store(true, std::memory_order_release);
        state->ring();
        return std::nullopt;
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(std::shared_ptr<Notify> also);
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(std::shared_ptr<ReadyTags> tags,
                                                                        std::size_t tag);

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        state->settled.store(true, std::memory_order_release);
        state->ring();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value, SenderGone, or none while neither happened yet.
    std::optional<tl::expected<T, SenderGone>> try_recv() {
        if (!state_->settled.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            state_->sender_gone = true;  // one value only
            return tl::expected<T, SenderGone>(std::move(v));
        }
        if (state_->sender_gone) return tl::expected<T, SenderGone>(tl::unexpect, SenderGone{});
        return std::nullopt;
    }

    // Cancellable.
    boost::asio::awaitable<tl::expected<T, SenderGone>> recv() {
        for (;;) {
            if (auto r = try_recv()) co_return std::move(*r);
            co_await state_->notify.async_wait(boost::asio::use_awaitable);
        }
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(std::shared_ptr<Notify> also);
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(std::shared_ptr<ReadyTags> tags,
                                                                        std::size_t tag);

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(std::shared_ptr<Notify> also) {
    auto state = std::make_shared<detail::OneshotState<T>>();
    state->also = std::move(also);
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(std::shared_ptr<ReadyTags> tags, std::size_t tag) {
    auto state = std::make_shared<detail::OneshotState<T>>();
    state->tags = std::move(tags);
    state->tag = tag;
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kiv::hub
