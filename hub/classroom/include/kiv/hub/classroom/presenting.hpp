#pragma once

// One console at a time shows its screen on chosen PCs, or on every PC.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/classroom/classroom_records.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::size_t present_targets_max = 500;
inline constexpr std::string_view console_gone_detail = "the teacher app closed or logged out";

// None, or the refusal text. A second present by the same console keeps its
// latest slide.
std::optional<std::string> handle_present(Hub& hub, std::uint64_t console_id, const std::string& by,
                                          const std::string& actor, const std::vector<std::string>& targets,
                                          protocol::PresentMode mode);

// None (also when nobody presents), or the refusal text.
std::optional<std::string> handle_stop_presenting(Hub& hub, std::uint64_t console_id, bool is_admin,
                                                  const std::string& actor);

// The presentation as one PC sees it: none unless the PC is a target.
std::optional<PresentationForPc> presentation_for_pc(const std::optional<Presentation>& presentation,
                                                     const std::string& device_id);
// Fills every connected PC's presentation cell and wakes it.
void send_to_all_agents(Hub& hub, const std::optional<Presentation>& presentation);

}  // namespace kiv::hub
