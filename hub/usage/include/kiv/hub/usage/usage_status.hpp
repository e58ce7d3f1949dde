#pragma once

// What admin consoles show of the usage reports on their settings screen:
// whether reports are on and sent, and the last outcome, read from the
// settings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

class Hub;

protocol::UsageView usage_status(Hub& hub);

// An unsigned decimal with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_sent_at(std::string_view text);

}  // namespace kiv::hub
