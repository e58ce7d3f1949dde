#pragma once

// Undoes what a console's presence put into the live classroom state: its
// watching, Take Control, presentation and unfinished uploads. Safe to call
// more than once for the same console.

#include <cstdint>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

void forget_console(Hub& hub, std::uint64_t console_id);

}  // namespace kiv::hub
