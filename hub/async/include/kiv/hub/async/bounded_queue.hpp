#pragma once

// A bounded multi-producer queue over Asio's concurrent channel. try_send
// tells full from closed (the channel's own try_send says false for both).
// Note: closing the channel discards the items still buffered.
// The channel's own close ends only waiting receivers; a sender waiting for
// room would wait forever, so close cancels those senders first.
// An optional Notify is rung after each item that went in and on the close,
// so a receiver that reads with try_receive can wait on this queue beside
// other sources; given at construction or later by the receiver itself.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kiv/hub/async/notify.hpp"

namespace kiv::hub {

enum class TrySend { sent, full, closed };

template <class T>
class BoundedQueue {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

    BoundedQueue(const boost::asio::any_io_executor& executor, std::size_t capacity,
                 std::shared_ptr<Notify> on_item = nullptr)
        : channel_(executor, capacity), on_item_(std::move(on_item)) {}

    // From now on items and the close ring `notify` (in place of the one
    // given at construction). Items that came before are not rung for: the
    // receiver reads once after this.
    void ring_on_item(std::shared_ptr<Notify> notify) {
        std::lock_guard lock(on_item_mutex_);
        on_item_ = std::move(notify);
    }

    TrySend try_send(T value) {
        if (!channel_.is_open()) return TrySend::closed;
        if (channel_.try_send(boost::system::error_code{}, std::move(value))) {
            ring();
            return TrySend::sent;
        }
        return channel_.is_open() ? TrySend::full : TrySend::closed;
    }

    // Waits for room; false when the queue closed meanwhile. Cancellable.
    boost::asio::awaitable<bool> send(T value) {
        if (!channel_.is_open()) co_return false;
        auto [ec] = co_await send_unless_closing(std::move(value),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) {
            ring();
            co_return true;
        }
        if (closing() || !channel_.is_open()) co_return false;
        throw boost::system::system_error(ec);
    }

    // The next item; none once the queue is closed. Cancellable.
    boost::asio::awaitable<std::optional<T>> receive() {
        try {
            co_return co_await channel_.async_receive(boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (closing() || !channel_.is_open()) co_return std::nullopt;
            throw;
        }
    }

    std::optional<T> try_receive() {
        std::optional<T> out;
        channel_.try_receive([&](boost::system::error_code ec, T v) {
            if (!ec) out = std::move(v);
        });
        return out;
    }

    void close() {
        {
            std::lock_guard lock(closing_mutex_);
            closing_ = true;
        }
        // No sender can start waiting from here on, and the close comes
        // after the cancel: the channel's cancel takes every waiter for a
        // receiver once it is closed.
        channel_.cancel();
        channel_.close();
        ring();
    }
    bool is_open() const { return channel_.is_open(); }

private:
    bool closing() {
        std::lock_guard lock(closing_mutex_);
        return closing_;
    }

    // The channel's send, refused once close has begun; the check and the
    // start of the wait are one step under the lock, so close's cancel
    // reaches every sender that waits.
    template <class Token>
    auto send_unless_closing(T value, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, T item) {
                std::unique_lock lock(closing_mutex_);
                if (closing_) {
                    lock.unlock();
                    auto ex = boost::asio::get_associated_executor(handler, channel_.get_executor());
                    boost::asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code(boost::asio::experimental::error::channel_closed));
                    });
                    return;
                }
                channel_.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
            },
            token, std::move(value));
    }

    // Not under the mutex: notify() only posts, but a copy keeps it alive
    // while a receiver swaps it.
    void ring() {
        std::shared_ptr<Notify> notify;
        {
            std::lock_guard lock(on_item_mutex_);
            notify = on_item_;
        }
        if (notify) notify->notify();
    }

    Channel channel_;
    std::mutex closing_mutex_;
    bool closing_ = false;
    std::mutex on_item_mutex_;
    std::shared_ptr<Notify> on_item_;
};

}  // namespace kiv::hub
