#pragma once

// A bounded multi-producer queue over Asio's concurrent channel. try_send
// tells full from closed (the channel's own try_send says false for both).
// Note: closing the channel discards the items still buffered.
// An optional Notify is rung after each item that went in and on the close,
// so a receiver that reads with try_receive can wait on this queue beside
// other sources; given at construction or later by the receiver itself.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
        try {
            co_await channel_.async_send(boost::system::error_code{}, std::move(value), boost::asio::use_awaitable);
            ring();
            co_return true;
        } catch (const boost::system::system_error& e) {
            if (!channel_.is_open()) co_return false;
            throw;
        }
    }

    // The next item; none once the queue is closed. Cancellable.
    boost::asio::awaitable<std::optional<T>> receive() {
        try {
            co_return co_await channel_.async_receive(boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (!channel_.is_open()) co_return std::nullopt;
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
        channel_.close();
        ring();
    }
    bool is_open() const { return channel_.is_open(); }

private:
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
    std::mutex on_item_mutex_;
    std::shared_ptr<Notify> on_item_;
};

}  // namespace kiv::hub
