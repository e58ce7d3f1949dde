#pragma once

// Thumbnail frames: read from an agent, rewritten for consoles with the
// PC's device id in front.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::hub {

inline constexpr std::size_t max_picture_bytes = 262'144;

struct Thumbnail {
    std::uint64_t taken_at = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t format = 0;  // 1 JPEG, 2 WebP, 3 PNG
    std::vector<std::uint8_t> console_frame;  // empty without a device id
};

// The reason a frame was refused, as people read it in the log.
struct ThumbnailError {
    std::string text;
};

// Checks run in order; the first failing one decides the error. With a
// device id the console frame is built as well.
std::variant<Thumbnail, ThumbnailError> parse_thumbnail_frame(std::span<const std::uint8_t> frame,
                                                              std::optional<std::string_view> device_id);

}  // namespace kiv::hub
