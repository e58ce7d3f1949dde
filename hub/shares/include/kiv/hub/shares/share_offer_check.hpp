#pragma once

// The checks of a console's offer that need no state: the share id, the
// number of files, each name, the total size and the target ids, in that
// order. Input from a console; none of it crashes or is trusted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/protocol/activity_views.hpp"
#include "kiv/hub/shares/share_texts.hpp"

namespace kiv::hub {

inline constexpr std::size_t share_files_max = 20;
inline constexpr std::uint64_t share_bytes_max = 209'715'200;
inline constexpr std::size_t share_targets_max = 500;
inline constexpr std::size_t file_name_max = 120;

// A name as sent: no control character, "/" or "\", not "." or "..";
// trimmed, 1 to 120 Unicode scalar values.
bool is_allowed_file_name(std::string_view name);

// The offered sizes added up, stopping at the largest 64-bit value.
std::uint64_t share_total_bytes(const std::vector<protocol::FileOffer>& files);

// The checks that need no state, in order (id, count, names, total,
// targets): none, or the refusal text of the first that fails.
std::optional<std::string> check_share_offer(std::string_view share_id, const std::vector<std::string>& targets,
                                             const std::vector<protocol::FileOffer>& files);

}  // namespace kiv::hub
