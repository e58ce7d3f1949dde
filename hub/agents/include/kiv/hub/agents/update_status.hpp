#pragma once

// What admin consoles show of the update on offer. It only reads and copies.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/agents/update_offer.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

// The update event for an offer (the folder as text, null without one).
protocol::ConsoleEvent update_status(Hub& hub, std::optional<std::string> request_id,
                                     const std::shared_ptr<const SignedUpdate>& offer);
// The same for the offer held now, without scanning the folder.
protocol::ConsoleEvent update_status(Hub& hub, std::optional<std::string> request_id);

}  // namespace kiv::hub
