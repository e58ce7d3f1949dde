#pragma once

// One console at a time shows its screen on chosen PCs, or on every PC.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

inline constexpr std::size_t present_targets_max = 500;
inline constexpr std::string_view present_targets_text = "those PCs cannot be presented to";
inline constexpr std::string_view another_presenter_text = "Another teacher is presenting. Wait until they stop.";
inline constexpr std::string_view only_presenter_stops_text = "Only the teacher who is presenting can stop it.";
inline constexpr std::string_view every_pc_text = "every PC";
inline constexpr std::string_view console_gone_detail = "the teacher app closed or logged out";

// None, or the refusal text. A second present by the same console keeps its
// latest slide.
std::optional<std::string> handle_present(Hub& hub, std::uint64_t console_id, const std::string& by,
                                          const std::string& actor, const std::vector<std::string>& targets,
                                          protocol::PresentMode mode);

// None (also when nobody presents), or the refusal text.
std::optional<std::string> handle_stop_presenting(Hub& hub, std::uint64_t console_id, bool is_admin,
                                                  const std::string& actor);

}  // namespace kiv::hub
