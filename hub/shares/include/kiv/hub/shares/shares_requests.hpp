#pragma once

// The share request of a console, and the end of the uploads a console
// leaves unfinished.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"

namespace kiv::hub {

// Registers the share, which then waits for its upload frames; answers done.
boost::asio::awaitable<void> on_share_files(const Request& request, protocol::ConsoleMessage::ShareFiles& message);

// Ends the uploads this console left unfinished: their waiting targets fail
// and each share is published. Safe to call more than once.
void abandon_console_uploads(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
