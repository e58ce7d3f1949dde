#pragma once

// The commands sent to PCs and not yet acknowledged, by command id: the
// agents' own state, kept in the Hub's slot for it.

#include <map>
#include <string>

#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/agent_message.hpp"

namespace kiv::hub {

struct PendingCommand {
    std::string device_id;
    OneshotSender<protocol::CommandAck> ack;
};

struct CommandTable {
    Guarded<std::map<std::string, PendingCommand>> pending_commands{LockRank::alone, "pending lock"};
};

CommandTable& command_table(Hub& hub);

}  // namespace kiv::hub
