#pragma once

// An admin's update_pcs: the updates folder scanned again, the PCs that
// need the offer chosen, and the update command sent to them through the
// ordinary command fan-out. Each PC then fetches the package itself.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/hub/core/console_request.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/hub/agents/agent_texts.hpp"

namespace kiv::hub {

class Hub;

// Named (or every PC when none are named), not silent (still linked but no
// longer online), and older than the offer. A PC without a link is chosen:
// the fan-out then tells the admin it is offline.
bool needs_update(const std::vector<std::string>& targets, const SignedUpdate& offer, const std::string& device_id,
                  const DeviceRecord& record);

// The refusal of the whole request: sent 0, ok 0, one failure for "*".
protocol::CommandResult update_refusal(std::string request_id, std::string_view text);

// The command_result of an update_pcs request, without sending it.
boost::asio::awaitable<protocol::CommandResult> update_pcs(std::shared_ptr<Hub> hub, std::string actor,
                                                           std::string request_id, std::vector<std::string> targets);

// update_pcs, then its command_result on the requesting console's reply queue.
boost::asio::awaitable<void> update_pcs_task(std::shared_ptr<Hub> hub, std::string request_id,
                                             std::vector<std::string> targets, std::string actor, ConsoleRecord reply);

// check_update scans the folder again and answers with the update event;
// update_pcs runs update_pcs_task as a task of its own, as a command does.
boost::asio::awaitable<void> on_check_update(const Request& request, protocol::ConsoleMessage::CheckUpdate& message);
boost::asio::awaitable<void> on_update_pcs(const Request& request, protocol::ConsoleMessage::UpdatePcs& message);

}  // namespace kiv::hub
