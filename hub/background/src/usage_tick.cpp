/*
 * Drives two intervals from one loop: counting minutes of use and starting report uploads. Each
 * turn sleeps until the earlier due time and serves one of them. The upload runs as a separate
 * task by default, so a slow one doesn't hold up the minutes.
 */
#include "kiv/hub/background/usage_tick.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "kiv/hub/async/task.hpp"
#include "kiv/hub/usage/send_usage_report.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

StartReport start_usage_report_task(const boost::asio::any_io_executor& executor) {
    return [executor](std::shared_ptr<Hub> hub) {
        // Runs to its own end, also after the tick is aborted.
        start_task(executor, send_usage_report(std::move(hub)), "usage report");
    };
}

boost::asio::awaitable<void> usage_tick(std::shared_ptr<Hub> hub, std::shared_ptr<TickSource> ticks,
                                        StartReport start_report) {
    if (!start_report) start_report = start_usage_report_task(co_await boost::asio::this_coro::executor);
    const auto start = ticks->now();
    const auto check_every = hub->config.report_check_every;
    Interval minute(start, hub->config.usage_every, std::chrono::nanoseconds(0), MissedTicks::skip);
    // With an hourly check the first comes after 120 s; with a 30 s check, after 30 s.
    Interval report(start, check_every,
                    std::min<std::chrono::nanoseconds>(check_every, first_report_check_limit), MissedTicks::delay);
    for (;;) {
        // When both are due at the same instant the minute goes first; the report's due time has
        // then passed, so the next wait returns at once.
        co_await ticks->wait_until(std::min(minute.due(), report.due()));
        const auto now = ticks->now();
        // One interval per turn; the other, if also due, is served next.
        if (minute.due() <= report.due()) {
            minute.ticked(now);
            count_usage_minute(*hub);
        } else {
            report.ticked(now);
            start_report(hub);
        }
    }
}

}  // namespace kiv::hub
