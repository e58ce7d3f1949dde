#pragma once

// The five requests a console session handles itself, signed in or not:
// hello, setup, login, resume and logout, and the step that signs a
// console in.

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"
#include "kiv/hub/consoles/console_texts.hpp"

namespace kiv::hub {

// The five requests answered before sign-in is checked, and the same way
// when it already is.
boost::asio::awaitable<void> on_hello(const Request& request, protocol::ConsoleMessage::Hello& message);
boost::asio::awaitable<void> on_setup(const Request& request, protocol::ConsoleMessage::Setup& message);
boost::asio::awaitable<void> on_login(const Request& request, protocol::ConsoleMessage::Login& message);
boost::asio::awaitable<void> on_resume(const Request& request, protocol::ConsoleMessage::Resume& message);
boost::asio::awaitable<void> on_logout(const Request& request, protocol::ConsoleMessage::Logout& message);

// Creates the first admin in one transaction that first makes sure no
// account exists; false when one does.
Result<bool> insert_first_admin(Store& store, std::string_view name, std::string_view pin_hash,
                                std::uint64_t created_ms);

}  // namespace kiv::hub
