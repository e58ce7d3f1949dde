#pragma once

// What a PC does with one command, by its ack behaviour: answer at once or
// after a while, never answer, or fail with or without a text. Only a
// command answered with ok is carried out.

#include <chrono>
#include <optional>
#include <string_view>

#include "kiv/protocol/agent_message.hpp"
#include "kiv/sim_agent/options.hpp"

namespace kiv::sim_agent {

struct AckPlan {
    std::optional<protocol::CommandAck> ack;  // none: the PC never answers
    std::chrono::milliseconds delay{0};
    bool carry_out = false;
};

AckPlan plan_ack(const AckBehaviour& behaviour, std::string_view command_id);

}  // namespace kiv::sim_agent
