#pragma once

// Watching thumbnails, the full-size view, Take Control and remote input.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"

namespace kiv::hub {

// No answer to watch and input; live_view answers only its refusal, as an
// error; control answers done.
boost::asio::awaitable<void> on_watch(const Request& request, protocol::ConsoleMessage::Watch& message);
boost::asio::awaitable<void> on_live_view(const Request& request, protocol::ConsoleMessage::LiveView& message);
boost::asio::awaitable<void> on_control(const Request& request, protocol::ConsoleMessage::Control& message);
boost::asio::awaitable<void> on_input(const Request& request, protocol::ConsoleMessage::Input& message);

// Gives back the console's watching, full-size view and Take Control. Safe to call more than once.
void release_console_views(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
