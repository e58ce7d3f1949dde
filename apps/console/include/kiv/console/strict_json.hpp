#pragma once

// The reader for the application's own small files: white space around the
// value only, no member given twice at any depth, valid UTF-8 throughout.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv::console {

std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace kiv::console
