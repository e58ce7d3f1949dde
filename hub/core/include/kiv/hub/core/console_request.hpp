#pragma once

// What every console request handler is given, and the one form all of them
// take: the request's own message type, so a handler never asks which
// request it holds. The dispatcher's table names one such handler per
// message type; each is declared by the area that owns the request.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/auth.hpp"
#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

// The request's console and its signed-in user. The sign-in requests come
// before any sign-in is checked: their user is empty and their actor "".
struct Request {
    const std::shared_ptr<Hub>& hub;
    const ConsoleRecord& console;
    const ConsoleUser& user;
    const std::string& actor;
};

// A handler runs the request and puts its answer, if any, on the console's
// reply queue (or starts the task that will). It may consume the message.
template <class Message>
using TypedRequestHandler = boost::asio::awaitable<void> (*)(const Request& request, Message& message);

}  // namespace kiv::hub
