#pragma once

// Putting the lab's wish back on a PC that returns unlocked or with its
// internet open: short tasks that act through send_command and write the
// audit trail as the hub itself.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/hub/agents/send_command.hpp"

namespace kiv::hub {

class Hub;

boost::asio::awaitable<void> relock_pc(std::shared_ptr<Hub> hub, std::string device_id,
                                       std::shared_ptr<AgentQueue> queue);
boost::asio::awaitable<void> reapply_web_rule(std::shared_ptr<Hub> hub, std::string device_id,
                                              std::shared_ptr<AgentQueue> queue, bool reported_internet_off,
                                              std::vector<std::string> reported_blocked);

// Started as tasks of their own; the session does not wait for them.
void spawn_relock(const boost::asio::any_io_executor& ex, std::shared_ptr<Hub> hub, std::string device_id,
                  std::shared_ptr<AgentQueue> queue);
void spawn_reapply_web(const boost::asio::any_io_executor& ex, std::shared_ptr<Hub> hub, std::string device_id, std::shared_ptr<AgentQueue> queue,
                       bool reported_internet_off, std::vector<std::string> reported_blocked);

}  // namespace kiv::hub
