/*
 * Builds the text of messages a simulated PC sends to the hub. Each function wraps its arguments
 * in one AgentMessage alternative and passes it to the protocol library's serializer, so the wire
 * format is decided there and not here. Nothing is sent or kept.
 */
#include "kiv/sim_agent/agent_frames.hpp"

#include "kiv/protocol/protocol_version.hpp"

namespace kiv::sim_agent {

using protocol::AgentMessage;

// The protocol version is the library's own constant and not an argument, so a caller cannot
// announce a different one.
std::string hello_frame(const protocol::DeviceInfo& device, const std::vector<std::string>& features) {
    return protocol::serialize_agent_message(
        AgentMessage{AgentMessage::Hello{protocol::agent_protocol_version, device, features}});
}

std::string state_frame(const protocol::AgentState& state) {
    return protocol::serialize_agent_message(AgentMessage{AgentMessage::State{state}});
}

std::string ack_frame(const protocol::CommandAck& ack) {
    return protocol::serialize_agent_message(AgentMessage{AgentMessage::Ack{ack}});
}

// Without a note, nullopt goes into the message as it is.
std::string hand_raised_frame(std::optional<std::string> note) {
    return protocol::serialize_agent_message(AgentMessage{AgentMessage::HandRaised{std::move(note)}});
}

std::string hand_lowered_frame() { return protocol::serialize_agent_message(AgentMessage{AgentMessage::HandLowered{}}); }

std::string renew_frame(std::string csr_pem) {
    return protocol::serialize_agent_message(AgentMessage{AgentMessage::Renew{std::move(csr_pem)}});
}

std::string files_status_frame(std::string share_id, protocol::FileStatus status, std::optional<std::string> error) {
    return protocol::serialize_agent_message(
        AgentMessage{AgentMessage::FilesStatus{std::move(share_id), status, std::move(error)}});
}

}  // namespace kiv::sim_agent
