#pragma once

// Delivering an action to connected PCs and waiting for their
// acknowledgements: per PC a pending entry under a fresh command id, the
// command on the PC's outgoing queue, then the ack, each wait bounded by the
// hub's command timeout.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/action.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/hub/agents/agent_texts.hpp"

namespace kiv::hub {

class Hub;

using AgentQueue = BoundedQueue<protocol::HubMessage>;

// A version 4 UUID from the OS random source, lowercase and hyphenated.
std::string new_command_id();

// One PC a command goes to: its id and a clone of its outgoing queue's sender.
struct CommandTarget {
    std::string device_id;
    std::shared_ptr<AgentQueue> queue;
};

// None when the PC acknowledged with success.
boost::asio::awaitable<std::optional<protocol::CommandFailure>> send_command(std::shared_ptr<Hub> hub,
                                                                             std::string device_id,
                                                                             std::shared_ptr<AgentQueue> queue,
                                                                             protocol::Action action);

// The action to every target at once, each PC with its own command id and
// its own two deadlines, as send_command gives it to one; the outcomes come
// in the targets' order. One task waits for all of them.
boost::asio::awaitable<std::vector<std::optional<protocol::CommandFailure>>> send_commands(
    std::shared_ptr<Hub> hub, std::vector<CommandTarget> targets, protocol::Action action);

}  // namespace kiv::hub
