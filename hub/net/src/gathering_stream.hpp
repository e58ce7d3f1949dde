#pragma once

// The layer between an upgraded WebSocket and its stream that lets a run of
// messages leave in one write. The caller frames the run's messages itself
// (`frame_run`) and hands them over whole; Beast's own writes (single
// messages, pongs, closes) still pass through here. Writes leave one at a
// time in the order they came: a Beast write that starts while a run is out
// waits for it, and a run waits for a Beast write in flight, so the bytes of
// a run and of a Beast frame never interleave.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kiv::hub {

template <class Next>
class GatheringStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit GatheringStream(Next next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    // Beast reads from here only when the bytes it already took hold no
    // whole message: a reader learns from the count whether a read waited
    // for the peer, and `on_next_read` runs once when the next one starts.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        ++reads_started_;
        if (on_next_read_) std::exchange(on_next_read_, nullptr)();
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    std::uint64_t reads_started() const { return reads_started_; }
    void on_next_read(std::function<void()> hook) { on_next_read_ = std::move(hook); }

    // Beast's writes.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { start_write(std::move(handler), b); }, token, buffers);
    }

    // Writes all of `buffers`: whole frames, which must stay valid until the
    // handler runs.
    template <class Token>
    auto async_write_run(std::vector<boost::asio::const_buffer> buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> b) {
                auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                enqueue(Waiting{std::move(b), std::move(ex), std::move(handler)});
            },
            token, std::move(buffers));
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    struct Waiting {
        std::vector<boost::asio::const_buffer> buffers;
        boost::asio::any_io_executor executor;
        Handler handler;
    };

    template <class BeastHandler, class Buffers>
    void start_write(BeastHandler handler, const Buffers& buffers) {
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        if (!writing_) {
            // Nothing out: straight through, as Beast would write alone.
            writing_ = true;
            next_.async_write_some(buffers, boost::asio::bind_executor(
                                                ex, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                                   std::size_t n) mutable {
                                                    written();
                                                    std::move(h)(ec, n);
                                                }));
            return;
        }
        std::vector<boost::asio::const_buffer> copy;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            copy.emplace_back(*it);
        }
        waiting_.push_back(Waiting{std::move(copy), std::move(ex), Handler(std::move(handler))});
    }

    void enqueue(Waiting waiting) {
        if (writing_) {
            waiting_.push_back(std::move(waiting));
            return;
        }
        write_whole(std::move(waiting));
    }

    void write_whole(Waiting waiting) {
        writing_ = true;
        auto buffers = std::move(waiting.buffers);
        auto ex = waiting.executor;
        // The buffers move into the write, which keeps them until it ends.
        boost::asio::async_write(next_, std::move(buffers),
                                 boost::asio::bind_executor(
                                     ex, [this, h = std::move(waiting.handler)](boost::system::error_code ec,
                                                                                std::size_t n) mutable {
                                         written();
                                         std::move(h)(ec, n);
                                     }));
    }

    // The next waiting write starts before the finished one's handler runs,
    // so the order of writes is the order they came in.
    void written() {
        writing_ = false;
        if (waiting_.empty()) return;
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        write_whole(std::move(next));
    }

    Next next_;
    bool writing_ = false;
    std::deque<Waiting> waiting_;
    std::uint64_t reads_started_ = 0;
    std::function<void()> on_next_read_;
};

// Beast closes the layer by closing what is under it.
template <class Next>
void teardown(boost::beast::role_type role, GatheringStream<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kiv::hub
