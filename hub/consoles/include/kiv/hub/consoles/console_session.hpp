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

#include "kiv/hub/async/read_pace.hpp"
#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

inline constexpr std::size_t console_text_max = 65'536;
inline constexpr std::size_t console_message_max = 1'638'400;
inline constexpr std::chrono::seconds console_sign_in_deadline{15};

// Well above what the front end sends (remote control's input at most
// every 30 ms among the rest); a console that sends more requests is read at
// this pace. Binary frames (uploads, slides) are not counted.
inline constexpr ReadPaceRate console_read_pace{200, 1000};

struct ConsoleTimes {
    // How long the end steps wait for the push task to write the 4001 close.
    std::chrono::milliseconds close_wait{2000};
    ReadPaceRate read_pace = console_read_pace;
};

// Runs the connection to its end. The deadline is none for a loopback peer.
boost::asio::awaitable<void> console_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                             boost::asio::ip::tcp::endpoint peer,
                                             std::optional<std::chrono::milliseconds> deadline,
                                             ConsoleTimes times = {});

// The welcome as it is written before anything is registered.
protocol::ConsoleEvent welcome_event(Hub& hub);

}  // namespace kiv::hub
