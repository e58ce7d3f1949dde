#pragma once

// The console requests of accounts, the lab's name, the audit trail, the
// room plan and the PCs, as the dispatcher hands them over once the admin
// rule has passed: each handler runs and its answer goes on the console's
// reply queue.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

// True when the request was one of these and has been answered; false for
// every other request, which the dispatcher handles itself.
boost::asio::awaitable<bool> handle_classroom_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                      const ConsoleUser& user, const std::string& actor,
                                                      const protocol::ConsoleMessage& message);

}  // namespace kiv::hub
