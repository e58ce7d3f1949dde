#pragma once

// The watch request: the PCs whose thumbnails a console wants.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

inline constexpr std::string_view watch_outside_class_targets = "every PC on screen";

// The set a watch asks for: well-formed ids in order, invalid ones skipped,
// at most 500 valid ids looked at (repeats count).
std::set<std::string> watch_set_from(const std::vector<std::string>& devices);

// Never fails; returns the stored pictures of the PCs this console newly sees.
std::vector<PcPicture> handle_watch(Hub& hub, std::uint64_t console_id, bool is_admin, const std::string& actor,
                                    const std::vector<std::string>& devices);

}  // namespace kiv::hub
