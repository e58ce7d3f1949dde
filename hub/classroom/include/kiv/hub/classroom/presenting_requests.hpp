#pragma once

// Classes and presenting the teacher's screen as slides.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"

namespace kiv::hub {

// Each answers done.
boost::asio::awaitable<void> on_present(const Request& request, protocol::ConsoleMessage::Present& message);
boost::asio::awaitable<void> on_stop_presenting(const Request& request, protocol::ConsoleMessage::StopPresenting& message);
boost::asio::awaitable<void> on_start_class(const Request& request, protocol::ConsoleMessage::StartClass& message);
boost::asio::awaitable<void> on_end_class(const Request& request, protocol::ConsoleMessage::EndClass& message);

// Stops the presentation this console runs, if it runs one. Safe to call more than once.
void end_console_presentation(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
