#include "kiv/security/base64.hpp"

#include <sodium.h>

namespace kiv::security {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // libsodium's padded variant refuses a short last group, stray padding
    // and non-zero pad bits; the end check refuses anything it stopped at.
    if (text.size() % 4 != 0) return std::nullopt;
    // libsodium reads a byte above 0x7f as a character of the alphabet, so
    // the alphabet is checked here first.
    for (char c : text) {
        const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '+' || c == '/' || c == '=';
        if (!in_alphabet) return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 1);
    std::size_t length = 0;
    const char* stopped = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &stopped,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        stopped != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace kiv::security
