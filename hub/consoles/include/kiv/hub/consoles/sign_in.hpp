#pragma once

// The five requests a console session handles itself, signed in or not:
// hello, setup, login, resume and logout, and the step that signs a
// console in.

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

inline constexpr std::string_view setup_not_local_text = "Set up Talvek Kiv on the teacher's computer itself first.";
inline constexpr std::string_view already_set_up_text = "This lab is already set up. Log in instead.";
inline constexpr std::string_view account_not_saved_text = "Could not save the account.";
inline constexpr std::string_view wrong_name_or_pin_text = "Name or PIN is not right.";

// Handles hello, setup, login, resume or logout; false for any other request.
boost::asio::awaitable<bool> handle_sign_in_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                    protocol::ConsoleMessage& message);

// Creates the first admin in one transaction that first makes sure no
// account exists; false when one does.
Result<bool> insert_first_admin(Store& store, std::string_view name, std::string_view pin_hash,
                                std::uint64_t created_ms);

}  // namespace kiv::hub
