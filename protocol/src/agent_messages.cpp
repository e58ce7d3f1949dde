// The PC connection's messages in both directions, and the pairing ones.

#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/pairing.hpp"

#include "codec.hpp"

KIV_PROTOCOL_JSON(kiv::protocol::AgentMessage);
KIV_PROTOCOL_JSON(kiv::protocol::HubMessage);
KIV_PROTOCOL_JSON(kiv::protocol::PairRequest);
KIV_PROTOCOL_JSON(kiv::protocol::PairReply);
