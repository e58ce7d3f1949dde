#pragma once

// The few Unicode rules the hub applies to text from people and PCs.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::hub {

// Invalid UTF-8 sequences replaced by U+FFFD; valid text unchanged.
std::string make_valid_utf8(std::string_view text);

// Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// Unicode White_Space (also U+0085, U+00A0, U+3000, ...).
bool is_white_space(char32_t c);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lowercasing (one shared rule for every name key).
std::string lowercase(std::string_view text);

// Code points of valid UTF-8 text.
std::u32string code_points(std::string_view text);

// Control characters: below U+0020 and U+007F to U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string to_utf8(std::u32string_view text);

}  // namespace kiv::hub
