/*
 * Turns a PC's acknowledgement behaviour and a command id into a plan: which acknowledgement to
 * send, how long to wait first, and whether the command is to be carried out.
 */
#include "kiv/sim_agent/ack_plan.hpp"

namespace kiv::sim_agent {

AckPlan plan_ack(const AckBehaviour& behaviour, std::string_view command_id) {
    AckPlan plan;
    switch (behaviour.kind) {
        case AckKind::now:
        case AckKind::late:
            plan.ack = protocol::CommandAck{std::string(command_id), true, std::nullopt};
            plan.delay = std::chrono::milliseconds(behaviour.kind == AckKind::late ? behaviour.late_ms : 0);
            plan.carry_out = true;
            break;
        // The plan goes back as constructed, with no acknowledgement put in.
        case AckKind::never:
            break;
        case AckKind::fail:
            plan.ack = protocol::CommandAck{std::string(command_id), false, behaviour.fail_text};
            break;
    }
    return plan;
}

}  // namespace kiv::sim_agent
