#pragma once

// The requests of a console: one table says, for each message type, who may
// send it, how it is answered and which handler runs it. A request is checked
// in this order: signed in (the session), the role the table asks for, then
// the handler's own checks; answers go on the console's reply queue.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"
#include "kiv/hub/consoles/console_texts.hpp"

namespace kiv::hub {

// Who may send a request.
enum class RequestAccess {
    anyone,     // the sign-in requests, answered before sign-in is checked
    signed_in,  // any signed-in user
    admin,      // lab admins; others get a done with admin_only_text
};

// How a request is answered on the console's reply queue.
enum class AnswerForm {
    sign_in,   // the sign-in's own events (welcome, auth, signed_out)
    done,      // a done with the request id
    event,     // one event of its own (audit page, update status, usage preview)
    task,      // later, by a task of its own (command_result, wake's done)
    pictures,  // no reply: the pictures of the PCs it shows; live_view's refusal is an error
    none,      // never answered (input)
};

// A typed handler (TypedRequestHandler) seen through the whole message: it
// takes its own type out of the variant.
using RequestHandler = boost::asio::awaitable<void> (*)(const Request& request, protocol::ConsoleMessage& message);

struct RequestRule {
    std::string_view type;  // the message's "type" on the wire
    RequestAccess access;
    AnswerForm answer;
    RequestHandler handle;
    std::size_t message_index;  // the index in the message variant of the type its handler takes
};

// One rule per console message type, in the order of the message variant;
// a type without its row and typed handler does not build.
std::span<const RequestRule> request_rules();
const RequestRule& request_rule(const protocol::ConsoleMessage& message);

// "{name} ({role})".
std::string actor_text(const ConsoleUser& user);
bool is_admin_only(const protocol::ConsoleMessage& message);

// The hub-wide events that only admins' consoles are shown.
bool event_for_admins_only(const protocol::ConsoleEvent& event);

// A sign-in request (access anyone), handled before sign-in is checked.
bool is_sign_in_request(const protocol::ConsoleMessage& message);
boost::asio::awaitable<void> handle_sign_in_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                    protocol::ConsoleMessage message);

boost::asio::awaitable<void> handle_console_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                    const ConsoleUser& user, protocol::ConsoleMessage message);

}  // namespace kiv::hub
