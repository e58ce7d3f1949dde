#pragma once

// The layout of an upload frame: kind 0x55, version 1, the share's 16 id
// bytes, the file index (big-endian u16) and up to 256 KiB of the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace kiv::hub {

inline constexpr std::size_t upload_header_size = 20;
inline constexpr std::size_t upload_piece_max = 262'144;

struct UploadFrame {
    std::array<std::uint8_t, 16> share_id{};
    std::uint16_t file_index = 0;
    std::span<const std::uint8_t> data;  // a view into the frame
};

// The frame's parts, or why it is refused ("not an upload frame", ...).
// The kind byte is the caller's test and is not looked at here.
std::variant<UploadFrame, std::string> parse_upload_frame(std::span<const std::uint8_t> frame);

}  // namespace kiv::hub
