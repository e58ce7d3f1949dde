/*
 * Frames the test pushes wait in inbound_ until the session's read() takes them, and each outgoing
 * frame goes through the private write(), which records it in written_ or parks it at a gate. One
 * mutex guards the state both sides share, and it is released before each notify and each
 * co_await. A wake-up carries no result: the waiting loops look at the state again and decide from
 * that. abort() is final for both directions and wakes readers and held writers alike.
 */
#pragma once

// A console connection without a network: the test (or fuzz target) feeds
// frames in and reads what the hub wrote. Writes can be held back to stand for
// a console that stopped reading. Every operation runs on the connection's
// strand; the test side may call from any thread.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub::testing {

struct WrittenFrame {
    enum class Kind { text, binary, close } kind = Kind::text;
    std::string data;
    // Stays 0 for text and binary frames; for a close frame, data holds the reason.
    std::uint16_t close_code = 0;
};

class MemoryWebSocket : public WebSocket {
public:
    explicit MemoryWebSocket(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    boost::asio::any_io_executor executor() override { return strand_; }

    boost::asio::awaitable<WsFrame> read() override {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Checked before the queue, so an abort discards frames still waiting, whereas
                // close_inbound() lets them drain first.
                if (ended_) co_return WsFrame{boost::asio::error::operation_aborted, false, {}};
                if (!inbound_.empty()) {
                    WsFrame frame = std::move(inbound_.front());
                    inbound_.pop_front();
                    // Counts frames handed over, not calls: a read that ends in an error leaves it
                    // unchanged.
                    ++reads_;
                    co_return frame;
                }
                // Reached only with an empty queue: two queued frames and then close_inbound()
                // give two good reads, and eof on the third.
                if (inbound_closed_) co_return WsFrame{boost::asio::error::eof, false, {}};
            }
            // as_tuple turns the wait's error into a returned value, so a cancelled wait does not
            // throw here and the loop checks the state again.
            co_await inbound_ready_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    boost::asio::awaitable<boost::system::error_code> write_text(std::string text) override {
        WrittenFrame frame{WrittenFrame::Kind::text, std::move(text), 0};
        auto ec = co_await write(std::move(frame));
        co_return ec;
    }

    boost::asio::awaitable<boost::system::error_code> write_binary(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes) override {
        WrittenFrame frame{WrittenFrame::Kind::binary, std::string(bytes->begin(), bytes->end()), 0};
        auto ec = co_await write(std::move(frame));
        co_return ec;
    }

    boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason) override {
        // A close passes the same gate as data: while writes are held it waits too, and abort()
        // below runs only once it is recorded or refused.
        WrittenFrame frame{WrittenFrame::Kind::close, std::move(reason), code};
        auto ec = co_await write(std::move(frame));
        abort();
        co_return ec;
    }

    void abort() override {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        inbound_ready_.notify();
        // Held writes must wake here as well, or they would stay parked; they then fail even
        // though holding_ may still be true.
        write_gate_.notify();
    }

    // The test side.
    void push_text(std::string text) { push({{}, true, std::move(text)}); }
    void push_binary(std::string bytes) { push({{}, false, std::move(bytes)}); }
    // The console closes its end: the next read after the queued frames fails.
    void close_inbound() {
        {
            std::lock_guard lock(mutex_);
            inbound_closed_ = true;
        }
        inbound_ready_.notify();
    }
    // Held writes wait until released; none is lost.
    void hold_writes(bool hold) {
        {
            std::lock_guard lock(mutex_);
            holding_ = hold;
        }
        write_gate_.notify();
    }
    std::size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::size_t writes_waiting() const {
        std::lock_guard lock(mutex_);
        return writes_waiting_;
    }
    // Gives a copy made under the lock, so a test can inspect it while the hub goes on writing.
    std::vector<WrittenFrame> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void push(WsFrame frame) {
        {
            std::lock_guard lock(mutex_);
            inbound_.push_back(std::move(frame));
        }
        inbound_ready_.notify();
    }

    boost::asio::awaitable<boost::system::error_code> write(WrittenFrame frame) {
        bool waited = false;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Comes before the holding_ check, so after an abort a frame is dropped with
                // broken_pipe and never reaches written_.
                if (ended_) {
                    if (waited) --writes_waiting_;
                    co_return boost::asio::error::broken_pipe;
                }
                if (!holding_) {
                    if (waited) --writes_waiting_;
                    written_.push_back(std::move(frame));
                    co_return boost::system::error_code{};
                }
                // Each held write counts once however often it wakes. With one write held,
                // writes_waiting_ is 1; a second hold_writes(true) wakes it and leaves 1;
                // releasing it gives 0 and one more entry in written_.
                if (!waited) ++writes_waiting_;
                waited = true;
            }
            co_await write_gate_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

    boost::asio::any_io_executor strand_;
    mutable std::mutex mutex_;
    std::deque<WsFrame> inbound_;
    bool inbound_closed_ = false;
    bool ended_ = false;
    bool holding_ = false;
    std::size_t reads_ = 0;
    std::size_t writes_waiting_ = 0;
    std::vector<WrittenFrame> written_;
    Notify inbound_ready_;
    Notify write_gate_;
};

}  // namespace kiv::hub::testing
