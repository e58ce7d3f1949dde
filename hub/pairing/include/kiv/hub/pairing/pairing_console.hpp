#pragma once

// A console's pairing requests (open, close, approve, reject) answered with
// `done`, and `wake`, started as a task of its own that answers with its
// command_result.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

class Hub;

// True when the request was one of these and has been answered or started;
// false for every other request.
boost::asio::awaitable<bool> handle_pairing_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                    const std::string& actor,
                                                    const protocol::ConsoleMessage& message);

}  // namespace kiv::hub
