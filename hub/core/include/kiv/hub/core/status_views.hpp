#pragma once

// What admin consoles show on their settings screens: the update on offer
// and the usage-report status. They only read and copy.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

// The update event for an offer (the folder as text, null without one).
protocol::ConsoleEvent update_status(const Hub& hub, std::optional<std::string> request_id,
                                     const std::shared_ptr<const SignedUpdate>& offer);
// The same for the offer held now, without scanning the folder.
protocol::ConsoleEvent update_status(Hub& hub, std::optional<std::string> request_id);
protocol::UsageView usage_status(Hub& hub);

// An unsigned decimal with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_sent_at(std::string_view text);

}  // namespace kiv::hub
