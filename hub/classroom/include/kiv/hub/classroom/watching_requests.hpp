#pragma once

// Watching thumbnails, the full-size view, Take Control and remote input.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

// True when the request was one of these and has been answered; false for
// every other request, which the dispatcher handles itself.
boost::asio::awaitable<bool> handle_watching_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                    const ConsoleUser& user, const std::string& actor,
                                    const protocol::ConsoleMessage& message);

// Gives back the console's watching, full-size view and Take Control. Safe to call more than once.
void release_console_views(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
