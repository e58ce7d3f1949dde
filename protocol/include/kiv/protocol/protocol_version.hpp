#pragma once

#include <cstdint>

namespace kiv::protocol {

// Two separate numbers that change independently: what consoles speak
// (hello/welcome on "/console") and what agents speak ("/agent", "/pair").
inline constexpr std::uint16_t console_protocol_version = 1;
inline constexpr std::uint16_t agent_protocol_version = 1;

}  // namespace kiv::protocol
