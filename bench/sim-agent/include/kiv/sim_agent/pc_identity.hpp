#pragma once

// The identity of simulated PC number n: id "<base>-007", host name and MAC
// text derived from it, so every run names the same PCs the same way.

#include <string>

#include "kiv/protocol/device_identity.hpp"
#include "kiv/sim_agent/options.hpp"

namespace kiv::sim_agent {

inline constexpr std::string_view sim_os = "Simulated Windows 11";
inline constexpr std::string_view sim_agent_version = "0.1.0-sim";

// number counts from 1; the id has at least three digits.
std::string pc_id(std::string_view base, unsigned number);

// mac and hardware are left out when the options say so.
protocol::DeviceInfo device_info_for(const SimOptions& options, unsigned number);

}  // namespace kiv::sim_agent
