/*
 * Appends JSON strings and numbers to one growing text. Strings are copied in runs of plain ASCII,
 * with escapes and UTF-8 sequences handled one at a time between the runs. Numbers go through
 * std::to_chars, which does not depend on the locale.
 */
#include "json_writer.hpp"

#include <charconv>
#include <cmath>

#include "kiv/common/utf8.hpp"

namespace kiv::protocol::detail {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default:
            out += "\\u00";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xF];
    }
}

}  // namespace

void JsonWriter::string(std::string_view text) {
    out_ += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of characters that stand as they are goes in at once: most
        // text (names, ids, addresses) is nothing else.
        std::size_t run = i;
        while (run < text.size()) {
            // Unsigned, because where char is signed a byte from 0x80 up would be negative and
            // pass for a control character.
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out_.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20) {
                append_escaped_control(out_, c);
            } else {
                out_ += '\\';
                out_ += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8(text, i);
        if (step.valid) {
            out_.append(text.substr(i, step.length));
        } else {
            out_ += replacement_character_utf8;
        }
        // Invalid bytes are stepped over by this too, so length must be at least 1 or the loop
        // would never end.
        i += step.length;
    }
    out_ += '"';
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code is not looked at.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::signed_integer(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JsonWriter::f32(float value) {
    // JSON has no NaN or infinity; null_reads_as_nan is the reading side of this null.
    if (!std::isfinite(value)) {
        null();
        return;
    }
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out_ += digits;
    // "5" and "-0" need ".0" to stay floats; "1e+20" and "0.5" are complete.
    if (digits.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

}  // namespace kiv::protocol::detail
