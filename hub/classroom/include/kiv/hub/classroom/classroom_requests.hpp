#pragma once

// The console requests of accounts, the lab's name, the audit trail, the
// room plan and the PCs, as the dispatcher hands them over once the admin
// rule has passed: each runs its handler and puts the answer on the
// console's reply queue.

#include "kiv/hub/core/console_request.hpp"

namespace kiv::hub {

boost::asio::awaitable<void> on_change_pin(const Request& request, protocol::ConsoleMessage::ChangePin& message);
boost::asio::awaitable<void> on_add_user(const Request& request, protocol::ConsoleMessage::AddUser& message);
boost::asio::awaitable<void> on_remove_user(const Request& request, protocol::ConsoleMessage::RemoveUser& message);
boost::asio::awaitable<void> on_reset_pin(const Request& request, protocol::ConsoleMessage::ResetPin& message);
boost::asio::awaitable<void> on_rename_lab(const Request& request, protocol::ConsoleMessage::RenameLab& message);
boost::asio::awaitable<void> on_audit(const Request& request, protocol::ConsoleMessage::Audit& message);
boost::asio::awaitable<void> on_set_room(const Request& request, protocol::ConsoleMessage::SetRoom& message);
boost::asio::awaitable<void> on_set_seat(const Request& request, protocol::ConsoleMessage::SetSeat& message);
boost::asio::awaitable<void> on_rename_pc(const Request& request, protocol::ConsoleMessage::RenamePc& message);
boost::asio::awaitable<void> on_unpair(const Request& request, protocol::ConsoleMessage::Unpair& message);

}  // namespace kiv::hub
