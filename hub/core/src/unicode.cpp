/*
 * Decodes and repairs text of unknown quality through glib, and encodes code points back to UTF-8.
 * make_valid_utf8 and code_points put U+FFFD in place of malformed input instead of failing, and
 * lowercase repairs its input first because g_utf8_strdown expects valid text. The functions share
 * no state.
 */
#include "kiv/hub/core/unicode.hpp"

#include <glib.h>

#include <memory>

namespace kiv::hub {

namespace {
// glib strings must go back through g_free, not delete.
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;
}  // namespace

std::string make_valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    // Given a length, glib counts an embedded NUL as invalid too, so the repaired copy has none
    // and the C-string constructor below cuts nothing off.
    GString_ fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(fixed.get());
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // One bad byte gives one U+FFFD and the scan resumes at the next byte, so a cut-off
            // \xe1\x9e yields two.
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        out.push_back(static_cast<char32_t>(c));
        p = g_utf8_next_char(p);
    }
    return out;
}

std::size_t scalar_count(std::string_view text) { return code_points(text).size(); }

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The result points into the caller's buffer and must not outlive it; text that is all white space
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end) {
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        // As unsigned numbers, glib's error values -1 and -2 both lie above 0x10FFFF, so one
        // comparison covers them.
        if (c >= 0x110000 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) break;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c >= 0x110000 || !is_white_space(static_cast<char32_t>(c))) break;
        end = prev;
    }
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string lowercase(std::string_view text) {
    std::string valid = make_valid_utf8(text);
    GString_ lower(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
    return std::string(lower.get());
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        // g_unichar_to_utf8 may write up to six bytes and adds no terminator, hence the append by
        // length.
        gchar buf[6];
        gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace kiv::hub
