#pragma once

// The usage tick: counts one minute of use every HubConfig.usage_every and
// starts the report upload every HubConfig.report_check_every.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/background/tick_source.hpp"

namespace kiv::hub {

// The first report check comes after the smaller of its period and this.
inline constexpr std::chrono::seconds first_report_check_limit{120};

// Starts the report upload as a task of its own and forgets it.
using StartReport = std::function<void(std::shared_ptr<Hub>)>;
StartReport start_usage_report_task(const boost::asio::any_io_executor& executor);

// Runs until aborted. Minutes: the first at once, missed ones skipped. Report
// checks: the first after min(period, 120 s), the next one period after a
// late one. Without `start_report` the upload task is started on the task's
// executor.
boost::asio::awaitable<void> usage_tick(std::shared_ptr<Hub> hub, std::shared_ptr<TickSource> ticks,
                                        StartReport start_report = nullptr);

}  // namespace kiv::hub
