#pragma once

// Wake-on-LAN: one magic packet per switched-off PC, broadcast by UDP to the
// configured wake address. The hub only knows that the datagram left.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/core/console_request.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/hub/agents/agent_texts.hpp"

namespace kiv::hub {

class Hub;

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

// Six parts of two hex digits, split at ":" and "-" (mixed is fine), after
// trimming white space; anything else is none.
std::optional<MacAddress> parse_mac(std::string_view text);

// Six 0xFF bytes, then the address sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// One fresh socket bound to 0.0.0.0:0 with broadcast allowed, one datagram,
// closed again; the error is "could not send: " and the system's text.
std::optional<std::string> send_magic_packet(const MacAddress& mac, const boost::asio::ip::udp::endpoint& target);

// Resolves the targets (none: every PC not online that has an address text),
// sends the packets one after the other, writes the "wake" audit entry and
// gives the result. Never fails as a whole.
protocol::CommandResult wake_now(Hub& hub, std::string_view actor, std::string request_id,
                                 const std::vector<std::string>& targets);

// wake_now, then the command_result on the requesting console's reply queue,
// waiting for room; dropped when that console has gone.
boost::asio::awaitable<void> wake_pcs(std::shared_ptr<Hub> hub,
                                      std::shared_ptr<BoundedQueue<protocol::ConsoleEvent>> reply, std::string actor,
                                      std::string request_id, std::vector<std::string> targets);

// The wake request: wake_pcs as a task of its own, so the session goes on
// reading while the packets leave; its command_result is the answer.
boost::asio::awaitable<void> on_wake(const Request& request, protocol::ConsoleMessage::Wake& message);

}  // namespace kiv::hub
