// The PC connection's messages in both directions, and the pairing ones.

#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/protocol_version.hpp"

#include "codec.hpp"

KIV_PROTOCOL_JSON(kiv::protocol::AgentMessage);
KIV_PROTOCOL_JSON(kiv::protocol::HubMessage);
KIV_PROTOCOL_JSON(kiv::protocol::PairRequest);
KIV_PROTOCOL_JSON(kiv::protocol::PairReply);

namespace kiv::protocol {

std::string reject_unsupported_protocol(std::uint16_t agent_protocol) {
    return "protocol " + std::to_string(agent_protocol) + " not supported; this hub speaks " +
           std::to_string(agent_protocol_version);
}

}  // namespace kiv::protocol
