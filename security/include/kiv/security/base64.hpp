#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding), read strictly: a length
// that is a multiple of 4, "=" only as the last one or two characters, zero
// pad bits, no white space inside and no URL-safe characters. Signatures and
// trusted keys are compared byte for byte, so two texts must never decode to
// the same bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::security {

// The text without ASCII white space (space, tab, line feed, vertical tab,
// form feed, carriage return) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The bytes of a strict base64 text, or none. Nothing is trimmed here.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Padded standard base64 on one line.
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kiv::security
