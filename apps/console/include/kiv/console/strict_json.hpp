#pragma once

// The reader for the application's own small files: valid UTF-8 throughout,
// then the protocol's strict reader (white space around the value only, no
// member given twice at any depth, no byte-order mark, nesting below 128
// levels), and the value as nlohmann JSON.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kiv/common/error.hpp>

namespace kiv::console {

// The value, or why the text is refused: a member given twice, text after
// the value, bytes that are not UTF-8, or the parser's own message.
kiv::Result<nlohmann::json> read_strict_json(std::string_view text);

// The same without the reason, for readers that only fall back.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace kiv::console
