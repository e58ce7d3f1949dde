#pragma once

// The text frames a simulated PC writes on "/agent", made with the protocol
// library's writer so they are exactly what the hub's reader expects.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/device_identity.hpp"

namespace kiv::sim_agent {

std::string hello_frame(const protocol::DeviceInfo& device, const std::vector<std::string>& features);
std::string state_frame(const protocol::AgentState& state);
std::string ack_frame(const protocol::CommandAck& ack);
std::string hand_raised_frame(std::optional<std::string> note);
std::string hand_lowered_frame();
std::string renew_frame(std::string csr_pem);
std::string files_status_frame(std::string share_id, protocol::FileStatus status, std::optional<std::string> error);

}  // namespace kiv::sim_agent
