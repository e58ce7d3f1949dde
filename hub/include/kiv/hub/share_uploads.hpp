#pragma once

// Upload frames: the pieces of a share's files, taken in file order and, in
// a file, in byte order.

#include <cstdint>
#include <span>

#include "kiv/hub/hub.hpp"

namespace kiv::hub {

inline constexpr std::uint8_t upload_frame_kind = 0x55;

void receive_upload_piece(Hub& hub, std::uint64_t console_id, std::span<const std::uint8_t> frame);

}  // namespace kiv::hub
