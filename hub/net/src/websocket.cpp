/*
 * Sends a batch of frames one after another, and holds a reading loop to the pace its ReadPace
 * sets. Both are coroutines that report through their result: an error code for the writes,
 * whether to go on for the pace.
 */
#include "kiv/hub/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

// One write per frame, for sockets that cannot gather them.
boost::asio::awaitable<boost::system::error_code> WebSocket::write_frames(std::vector<OutFrame> frames) {
    for (auto& frame : frames) {
        boost::system::error_code ec;
        if (auto* text = std::get_if<std::string>(&frame)) {
            auto owned = std::move(*text);
            ec = co_await write_text(std::move(owned));
        } else if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&frame)) {
            // The shared text stays owned by `frames`, which lives in the coroutine until every
            // write is done.
            ec = co_await write_text(**shared);
        } else {
            auto bytes = std::get<1>(frame);
            ec = co_await write_binary(std::move(bytes));
        }
        // The first failed write ends the batch; the frames after it are not tried.
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

boost::asio::awaitable<bool> keep_read_pace(WebSocket& ws, ReadPace& pace) {
    const auto wait = pace.count(ReadPace::Clock::now());
    if (wait <= ReadPace::Clock::duration::zero()) co_return true;
    if (ws.peer_has_left()) co_return false;
    boost::asio::steady_timer timer(ws.executor(), wait);
    // as_tuple turns a timer error into an ignored value, so a cancelled wait does not throw here.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return true;
}

}  // namespace kiv::hub
