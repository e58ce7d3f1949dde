#pragma once

// A teacher's command over several PCs: the action checked, the targets
// sorted into reachable and not, the action sent to every reachable PC at
// once, the lab's wishes recorded from the PCs that succeeded, one audit
// entry and one CommandResult.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_record.hpp"
#include "kiv/hub/core/console_request.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/protocol/action.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/hub/agents/agent_texts.hpp"

namespace kiv::hub {

class Hub;

// Never fails as a whole: every problem is inside the result.
boost::asio::awaitable<protocol::CommandResult> run_command(std::shared_ptr<Hub> hub, std::string actor,
                                                            std::string request_id, std::vector<std::string> targets,
                                                            protocol::Action action);

// run_command, then the command_result event on the requesting console's
// reply queue (dropped when that console has gone).
boost::asio::awaitable<void> command_task(std::shared_ptr<Hub> hub, ConsoleRecord reply, std::string actor,
                                          std::string request_id, std::vector<std::string> targets,
                                          protocol::Action action);

// The command request: command_task as a task of its own, so the session
// goes on reading while the PCs answer. An update action is refused at once
// with update_from_settings_text: updates are update_pcs's.
boost::asio::awaitable<void> on_command(const Request& request, protocol::ConsoleMessage::Command& message);

}  // namespace kiv::hub
