#pragma once

// Take Control of one PC shown full size, and giving it back; the device
// side that shows who controls a PC. A grant ends through end_control in the
// watching state, which also ends the grants it prunes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/pc_texts.hpp"

namespace kiv::hub {

inline constexpr std::string_view control_needs_update_text =
    "This PC needs a newer Talvek Kiv. Update it in Settings \u2192 Student PCs.";
inline constexpr std::string_view control_unsupported_text = "Take Control does not work on this PC yet.";
inline constexpr std::string_view show_full_screen_first_text = "Show this PC full screen first.";
inline constexpr std::string_view controlled_by_other_text = "Another teacher has control of this PC.";
inline constexpr std::string_view control_feature = "control";

// None on success, else the refusal text. With no device, gives back every
// grant this console holds.
std::optional<std::string> handle_control(Hub& hub, std::uint64_t console_id, const std::string& account,
                                          const std::string& actor, const std::optional<std::string>& device);

// Shows `by` as the PC's controlled_by and tells every console.
void grant_control(Hub& hub, const std::string& device_id, const std::string& by);

}  // namespace kiv::hub
