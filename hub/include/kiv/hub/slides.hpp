#pragma once

// Slide frames: the pictures of the presenting console's screen, passed on
// to the PCs unchanged.

#include <cstdint>
#include <span>

#include "kiv/hub/hub.hpp"

namespace kiv::hub {

void receive_slide(Hub& hub, std::uint64_t console_id, std::span<const std::uint8_t> frame);

}  // namespace kiv::hub
