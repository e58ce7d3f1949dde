#pragma once

// Compact JSON text, built by appending. Commas are the caller's business:
// the codec knows when a member or element is the first.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::protocol::detail {

class JsonWriter {
public:
    // Escapes only '"', '\\' and U+0000..U+001F; every invalid UTF-8 sequence
    // becomes U+FFFD, so any bytes give valid JSON.
    void string(std::string_view text);
    void key(std::string_view name) {
        string(name);
        out_ += ':';
    }
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // The shortest text that reads back as the same float, with ".0" after a
    // whole number; null when not finite.
    void f32(float value);
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }
    void raw(char c) { out_ += c; }

    std::string take() { return std::move(out_); }
    std::string& text() { return out_; }

private:
    std::string out_;
};

}  // namespace kiv::protocol::detail
