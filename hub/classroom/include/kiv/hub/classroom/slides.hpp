#pragma once

// Slide frames: the pictures of the presenting console's screen, passed on
// to the PCs unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

inline constexpr std::uint8_t slide_frame_kind = 0x53;  // "S"
inline constexpr std::size_t slide_header_size = 10;
inline constexpr std::size_t slide_frame_min = 14;
inline constexpr std::size_t slide_frame_max = 1'572'874;
inline constexpr std::uint16_t slide_side_max = 2560;
// Slides reach the PCs at most about 6.7 times a second.
inline constexpr std::uint64_t slide_gap_ms = 150;

struct SlideHeader {
    std::uint32_t sequence = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const SlideHeader&) const = default;
};

// The header of a frame that passes every check, or the reason it does not.
// Looks only at the header and the first two picture bytes.
struct SlideCheck {
    std::optional<SlideHeader> header;
    std::optional<std::string> error;
};
SlideCheck check_slide_frame(std::span<const std::uint8_t> frame);

// Logs and drops a refused frame, a frame from a console that does not
// present, and a frame inside the gap; otherwise keeps it as the latest
// slide and hands it to every presented PC. Never answers.
void receive_slide(Hub& hub, std::uint64_t console_id, std::span<const std::uint8_t> frame);

}  // namespace kiv::hub
