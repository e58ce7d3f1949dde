#pragma once

// What a connected PC tells the hub after its hello: its state, command
// acknowledgements, raised and lowered hands, and file-share progress.

#include <memory>
#include <optional>
#include <string>

#include "kiv/protocol/agent_message.hpp"

namespace kiv::hub {

class Hub;

// Where a PC's message enters the hub: its free texts (the identity, user,
// app, blocked sites, errors, the hand's note) through clean_pc_text, before
// anything stores, logs, audits or shows them. Ids and the certificate
// request are left as sent.
void clean_pc_texts(protocol::AgentMessage& message);

// Every lock it takes is released before it returns.
void handle_agent_message(Hub& hub, const std::string& device_id, const protocol::AgentMessage& message);

// The error a files_status answer carries on: a failure's text cut to 500
// characters ("failed" without one), none for the other statuses.
std::optional<std::string> files_status_error(const protocol::AgentMessage::FilesStatus& status);

}  // namespace kiv::hub
