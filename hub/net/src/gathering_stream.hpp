#pragma once

// The layer between an upgraded WebSocket and its stream that lets a run of
// messages leave in few sends: while the run is held, each small frame Beast
// writes is kept here and reported written; the first write after the hold
// ends sends what was kept and itself in one gathered write. Every write
// still comes from Beast, one at a time (its own pongs and closes included),
// so kept bytes and later frames never interleave. Outside a run the layer
// passes writes straight through.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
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

    // Frames larger than this are never copied: they go out at once, after
    // what was kept, in the same gathered write.
    static constexpr std::size_t copy_limit = 16 * 1024;
    // What a run keeps at most before it sends.
    static constexpr std::size_t kept_limit = 64 * 1024;

    explicit GatheringStream(Next next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    // While on, small writes are kept. The write after it is turned off sends
    // them; so the last frame of a run must be written with it off.
    void hold(bool on) { holding_ = on; }
    // What a run that failed leaves behind is not sent.
    void forget_kept() {
        holding_ = false;
        kept_.clear();
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { start_write(std::move(handler), b); }, token, buffers);
    }

private:
    template <class Handler, class Buffers>
    void start_write(Handler handler, const Buffers& buffers) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        if (holding_ && size <= copy_limit && kept_.size() + size <= kept_limit) {
            const auto at = kept_.size();
            kept_.resize(at + size);
            boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, size), buffers);
            boost::asio::post(ex, [h = std::move(handler), size]() mutable { std::move(h)(boost::system::error_code{}, size); });
            return;
        }
        if (kept_.empty()) {
            next_.async_write_some(buffers, std::move(handler));
            return;
        }
        // What was kept goes first, with these bytes in the same write.
        std::vector<boost::asio::const_buffer> all;
        all.emplace_back(kept_.data(), kept_.size());
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            all.emplace_back(*it);
        }
        boost::asio::async_write(
            next_, std::move(all),
            boost::asio::bind_executor(ex, [this, h = std::move(handler), size](boost::system::error_code ec,
                                                                                std::size_t) mutable {
                kept_.clear();
                std::move(h)(ec, ec ? std::size_t{0} : size);
            }));
    }

    Next next_;
    std::vector<std::uint8_t> kept_;
    bool holding_ = false;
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
