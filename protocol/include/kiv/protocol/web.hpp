#pragma once

// The rules an action's texts and web addresses must meet before the hub
// sends it to any PC, and the normal form of a website name. The error texts
// reach the console verbatim.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/protocol/action.hpp"

namespace kiv::protocol::web {

inline constexpr std::size_t max_text_chars = 500;
inline constexpr std::size_t max_url_bytes = 2048;
inline constexpr std::size_t max_blocked_sites = 50;
inline constexpr std::size_t max_manifest_bytes = 4096;
inline constexpr std::size_t max_signature_bytes = 200;

// None when the action may be sent; otherwise the one error text.
std::optional<std::string> check_action(const Action& action);
std::optional<std::string> check_url(std::string_view url);
std::optional<std::string> check_text_length(std::string_view text);

// The normal form of a website name as typed, or none when it is no website
// name: lowercase ASCII host without scheme, user, port, path, trailing dot,
// "*." or "www." prefix; two labels or more; not a dotted number.
std::optional<std::string> normalize_site(std::string_view text);

// Unicode White_Space, the one notion of white space these rules use.
bool is_white_space(char32_t c);

}  // namespace kiv::protocol::web
