#pragma once

// Classes and presenting the teacher's screen as slides.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

// True when the request was one of these and has been answered; false for
// every other request, which the dispatcher handles itself.
boost::asio::awaitable<bool> handle_presenting_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                    const ConsoleUser& user, const std::string& actor,
                                    const protocol::ConsoleMessage& message);

// Stops the presentation this console runs, if it runs one. Safe to call more than once.
void end_console_presentation(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
