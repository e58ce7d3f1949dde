#pragma once

// The checks a batch of remote input passes before it may reach a PC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kiv/protocol/input_event.hpp"

namespace kiv::hub {

inline constexpr std::size_t input_batch_max = 64;
inline constexpr std::uint16_t input_position_max = 10'000;
inline constexpr std::int16_t input_wheel_limit = 2'400;

// The physical key names a key event may carry, exact case.
extern const std::array<std::string_view, 104> key_names;

bool is_key_name(std::string_view code);

// True when every event is within its limits; one bad event refuses the whole batch.
bool input_batch_fits(const std::vector<protocol::InputEvent>& events);

}  // namespace kiv::hub
