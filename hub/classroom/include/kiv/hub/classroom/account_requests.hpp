#pragma once

// The console requests that manage accounts, the lab's name and the audit
// trail. Each gives back none on success or the refusal text for people;
// the audit query gives back its finished answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kiv/hub/core/auth.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr ErrorKind no_such_account{"no such account"};

// "1 session ended", otherwise "{n} sessions ended".
std::string sessions_ended_detail(std::size_t count);

// Sets the account's hash. An UPDATE that changes no row (the account went
// away meanwhile) is the failure "no such account", never a silent success.
Status save_pin_hash(Store& store, std::string_view name, std::string_view hash);

boost::asio::awaitable<std::optional<std::string>> handle_change_pin(std::shared_ptr<Hub> hub, ConsoleUser user,
                                                                     std::string actor, boost::asio::ip::address ip,
                                                                     std::string old_pin, std::string new_pin);
boost::asio::awaitable<std::optional<std::string>> handle_add_user(std::shared_ptr<Hub> hub, std::string actor,
                                                                   std::string name, std::string pin,
                                                                   protocol::Role role);
std::optional<std::string> handle_remove_user(Hub& hub, const ConsoleUser& user, std::string_view actor,
                                              std::string_view name);
boost::asio::awaitable<std::optional<std::string>> handle_reset_pin(std::shared_ptr<Hub> hub, ConsoleUser user,
                                                                    std::string actor, std::string name,
                                                                    std::string pin);
std::optional<std::string> handle_rename_lab(Hub& hub, std::string_view actor, std::string_view name);

// Blank filters count as absent; the limit is capped at 1000.
protocol::ConsoleEvent handle_audit(Hub& hub, std::string request_id, std::uint32_t limit, std::uint32_t offset,
                                    const std::optional<std::string>& who, const std::optional<std::string>& action);

}  // namespace kiv::hub
