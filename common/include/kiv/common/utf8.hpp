#pragma once

// The one UTF-8 check of the code base: strict, as Unicode defines it (no
// overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence). Decoding goes one sequence at a time; an invalid sequence is
// reported with the length of its maximal ill-formed prefix, so that
// replacing each such prefix by U+FFFD follows Unicode's recommended practice.

#include <cstddef>
#include <string_view>

namespace kiv {

inline constexpr std::string_view replacement_character_utf8 = "\xEF\xBF\xBD";

struct Utf8Step {
    bool valid = false;
    std::size_t length = 1;  // bytes taken, at least 1
    char32_t scalar = 0xFFFD;
};

inline Utf8Step decode_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {true, 1, lead};
    std::size_t need = 0;
    char32_t scalar = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t i = at + 1 + k;
        if (i >= text.size()) return {false, taken, 0xFFFD};
        const unsigned char c = byte(i);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (c < lo || c > hi) return {false, taken, 0xFFFD};
        scalar = (scalar << 6) | (c & 0x3F);
        ++taken;
    }
    return {true, taken, scalar};
}

// Every sequence of the text decodes.
bool is_valid_utf8(std::string_view text);

}  // namespace kiv
