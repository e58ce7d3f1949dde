#pragma once

// The requests of a signed-in console: the actor text, the admin rule and
// the handler of each request, whose answer goes on the console's reply
// queue.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/console_record.hpp"
#include "kiv/protocol/console_message.hpp"

namespace kiv::hub {

inline constexpr std::string_view admin_only_text = "Only lab admins can do this.";
inline constexpr std::string_view not_available_yet_text = "This request is not available yet.";
inline constexpr std::string_view update_from_settings_text = "Updates come from Settings \u2192 Student PCs.";

// "{name} ({role})".
std::string actor_text(const ConsoleUser& user);
bool is_admin_only(const protocol::ConsoleMessage& message);

boost::asio::awaitable<void> handle_console_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                    const ConsoleUser& user, protocol::ConsoleMessage message);

}  // namespace kiv::hub
