#pragma once

// The share and usage-report requests of a console, and the end of the
// uploads a console leaves unfinished.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

// True when the request was one of these and has been answered; false for
// every other request, which the dispatcher handles itself.
boost::asio::awaitable<bool> handle_share_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                  const ConsoleUser& user, const std::string& actor,
                                                  const protocol::ConsoleMessage& message);

// Ends the uploads this console left unfinished: their waiting targets fail
// and each share is published. Safe to call more than once.
void abandon_console_uploads(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
