#pragma once

// A lab is known by the fingerprint of its authority's certificate, never by
// an address: the full form keys tables and pins, the short form is what
// people compare on screen, the lab id names the lab in usage reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::security {

// SHA-256 of the bytes (a certificate's DER) as 64 lowercase hex digits.
std::string cert_fingerprint(std::span<const std::uint8_t> der);

// The first 32 hex digits of the text, case kept, in groups of 4 joined by
// spaces; every other character is skipped. Empty without digits.
std::string short_fingerprint(std::string_view fingerprint);

// The first 32 hex digits, lowered; none unless there are at least 32.
std::optional<std::string> lab_id(std::string_view fingerprint);

}  // namespace kiv::security
