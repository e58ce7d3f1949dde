#pragma once

// One admitted console connection from its welcome to its close: the record
// it shares with its push task and the dispatcher, the reading loop with the
// sign-in deadline, and the end steps that remove every trace of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/hub.hpp"
#include "kiv/hub/websocket.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

inline constexpr std::size_t reply_queue_capacity = 64;
inline constexpr std::size_t picture_queue_capacity = 500;
inline constexpr std::size_t console_text_max = 65'536;
inline constexpr std::size_t console_message_max = 1'638'400;
// The product's version (kiv/common/version.hpp, set in hub_version.cpp), in
// the welcome and the usage report.
extern const std::string_view hub_version;
inline constexpr std::chrono::seconds console_sign_in_deadline{15};
inline constexpr std::uint16_t log_in_sooner_code = 4001;
inline constexpr std::string_view log_in_sooner_reason = "Log in sooner.";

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

// How long the end steps wait for the push task to write the 4001 close.
struct ConsoleTimes {
    std::chrono::milliseconds close_wait{2000};
};

// Runs the connection to its end. The deadline is none for a loopback peer.
boost::asio::awaitable<void> console_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                             boost::asio::ip::tcp::endpoint peer,
                                             std::optional<std::chrono::milliseconds> deadline,
                                             ConsoleTimes times = {});

// The welcome as it is written before anything is registered.
protocol::ConsoleEvent welcome_event(Hub& hub);

// Writes one event as a compact JSON text frame.
boost::asio::awaitable<boost::system::error_code> send_event(WebSocket& ws, const protocol::ConsoleEvent& event);

}  // namespace kiv::hub
