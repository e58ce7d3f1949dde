#pragma once

// The texts the pairing requests refuse with.

#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view no_longer_waiting_text = "That PC is no longer waiting.";

}  // namespace kiv::hub
