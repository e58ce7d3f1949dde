#pragma once

// A strictly read JSON text as a small tree, the first step of every reader.
// Reading refuses what the wire forbids before any field is looked at:
// invalid JSON, a byte-order mark, content after the value, a member given
// twice in any object, and nesting of 128 levels or more.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"

namespace kiv::protocol::detail {

struct JsonMember;

struct JsonValue {
    enum class Kind : std::uint8_t { null, boolean, negative_integer, unsigned_integer, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t negative = 0;    // Kind::negative_integer
    std::uint64_t unsigned_ = 0;  // Kind::unsigned_integer
    double number = 0;            // Kind::number, next to its text
    std::string text;             // Kind::string, or the digits of Kind::number
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Deepest nesting that reads; the outermost object is level 1.
inline constexpr std::size_t max_json_depth = 127;

Result<JsonValue> parse_json_document(std::string_view text);

}  // namespace kiv::protocol::detail
