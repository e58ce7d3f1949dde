#pragma once

// The binary thumbnail frame an agent sends, all numbers big-endian:
//   0 tag 0x54 | 1 version 1 | 2 taken_at u64 (ms, wall clock) |
//   10 width u16 | 12 height u16 | 14 format (1 JPEG, 2 WebP, 3 PNG) |
//   15 the picture, 1 to 262,144 bytes

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/sim_agent/options.hpp"

namespace kiv::sim_agent {

inline constexpr std::uint8_t thumbnail_tag = 0x54;
inline constexpr std::uint8_t thumbnail_version = 1;
inline constexpr std::size_t thumbnail_header_size = 15;
inline constexpr std::size_t max_picture_size = 262'144;
// The filler picture's size when neither --picture nor --picture-bytes is given.
inline constexpr std::size_t default_picture_bytes = 4096;

struct Picture {
    PictureFormat format = PictureFormat::jpeg;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> make_thumbnail_frame(std::uint64_t taken_at, ThumbSize size, const Picture& picture);

// The format whose signature the bytes start with, or none.
std::optional<PictureFormat> picture_format_of(std::span<const std::uint8_t> bytes);

// A real picture from a file: its format from its signature, 1 to 262,144 bytes.
kiv::Result<Picture> load_picture(const std::filesystem::path& path);

// The format's signature followed by filler, for load runs; `size` is at
// least the signature's length (3, 8 or 12 bytes).
Picture filler_picture(PictureFormat format, std::size_t size);

// The header's sides when following the hub's watch: its width, and a 16:10
// height; --thumb-size overrides both.
ThumbSize thumb_size_for_width(std::uint16_t width);

}  // namespace kiv::sim_agent
