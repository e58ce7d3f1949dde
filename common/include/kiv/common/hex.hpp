#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Two lowercase digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Digits in either case; none unless the length is even and at most 8,192
// digits. An empty text gives empty bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

inline constexpr std::size_t max_hex_digits = 8192;

}  // namespace kiv
