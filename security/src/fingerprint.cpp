/*
 * Hashes a DER certificate to SHA-256 hex text and cuts such text down to its first 32 hex digits,
 * either spaced in fours for reading or in lowercase as an id.
 */
#include "kiv/security/fingerprint.hpp"

#include <openssl/sha.h>

#include "kiv/common/hex.hpp"

namespace kiv::security {

namespace {
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters that are not hex digits are skipped, so "AB:CD" with limit 3 gives "ABC"; a short
// text gives fewer digits.
std::string first_hex_digits(std::string_view text, std::size_t limit) {
    std::string digits;
    for (char c : text) {
        if (digits.size() == limit) break;
        if (is_hex_digit(c)) digits.push_back(c);
    }
    return digits;
}
}  // namespace

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    return kiv::to_hex(std::span<const std::uint8_t>(digest));
}

std::string short_fingerprint(std::string_view fingerprint) {
    const std::string digits = first_hex_digits(fingerprint, 32);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // No space leads or trails: 32 digits become 39 characters.
        if (i != 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

std::optional<std::string> lab_id(std::string_view fingerprint) {
    std::string digits = first_hex_digits(fingerprint, 32);
    // Too few digits give no id rather than a shorter one.
    if (digits.size() != 32) return std::nullopt;
    for (char& c : digits)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return digits;
}

}  // namespace kiv::security
