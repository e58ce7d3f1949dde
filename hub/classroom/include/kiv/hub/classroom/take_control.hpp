#pragma once

// Take Control of one PC shown full size, and giving it back; the device
// side that shows who controls a PC. A grant ends through end_control in the
// watching state, which also ends the grants it prunes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::string_view control_feature = "control";

// None on success, else the refusal text. With no device, gives back every
// grant this console holds.
std::optional<std::string> handle_control(Hub& hub, std::uint64_t console_id, const std::string& account,
                                          const std::string& actor, const std::optional<std::string>& device);

// Shows `by` as the PC's controlled_by and tells every console.
void grant_control(Hub& hub, const std::string& device_id, const std::string& by);

}  // namespace kiv::hub
