#pragma once

// What every area that answers a console holds of it: the record the session
// shares with its push task and the request handlers, and the two ways an
// event reaches a console (onto its reply queue, or written to its socket).
// Kept apart from the session so that handlers never include the session.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/net/websocket.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

// The product's version (kiv/common/version.hpp, set in hub_version.cpp), in
// the welcome and the usage report.
extern const std::string_view hub_version;
// The sizes of a console's two queues below.
inline constexpr std::size_t reply_queue_capacity = 64;
inline constexpr std::size_t picture_queue_capacity = 500;

// What the session, its push task and the dispatcher share of one console.
struct ConsoleRecord {
    std::uint64_t console_id = 0;
    std::shared_ptr<UserSlot> user;
    std::shared_ptr<BoundedQueue<protocol::ConsoleEvent>> replies;
    std::shared_ptr<BoundedQueue<PcPicture>> pictures;
    boost::asio::ip::tcp::endpoint peer;

    // Waits for room; false when the push task is gone and the event dropped.
    //
    // The GCC 12 coroutine note, kept here only: GCC 12 destroys a temporary
    // that lives across a co_await twice (an argument built inside the
    // awaited call, a lambda handed to a coroutine). So every value handed to
    // an awaited call is a named local moved in, as reply's callers do
    // (`ConsoleEvent reply_event{...}; co_await console.reply(std::move(reply_event));`),
    // and work for the blocking pool is a plain coroutine with its values as
    // parameters, or a function that is no coroutine and hands the awaitable
    // back. Other places point here.
    boost::asio::awaitable<bool> reply(protocol::ConsoleEvent event) const;
};

// Writes one event as a compact JSON text frame.
boost::asio::awaitable<boost::system::error_code> send_event(WebSocket& ws, const protocol::ConsoleEvent& event);

}  // namespace kiv::hub
