#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/background/liveness_sweep.hpp"
#include "kiv/hub/background/usage_tick.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

struct ScriptEnd {};

// A tick source whose time moves only when a task waits: each wait first adds
// the scripted gap (work done since the last wait returned, or the machine
// asleep), then jumps to the deadline if it lies ahead. After `waits` waits
// it ends the task.
class ScriptedTicks final : public TickSource {
public:
    ScriptedTicks(std::size_t waits, std::map<std::size_t, std::chrono::nanoseconds> gaps)
        : waits_(waits), gaps_(std::move(gaps)) {}

    time_point now() const override { return now_; }
    boost::asio::awaitable<void> wait_until(time_point at) override {
        if (auto gap = gaps_.find(returned.size()); gap != gaps_.end()) now_ += gap->second;
        if (returned.size() == waits_) throw ScriptEnd{};
        if (at > now_) now_ = at;
        returned.push_back(seconds_since_start(now_));
        co_return;
    }

    static std::int64_t seconds_since_start(time_point t) {
        return std::chrono::duration_cast<seconds>(t - time_point{}).count();
    }

    std::vector<std::int64_t> returned;  // seconds after the start

private:
    std::size_t waits_;
    std::map<std::size_t, std::chrono::nanoseconds> gaps_;
    time_point now_{};
};

std::shared_ptr<Hub> memory_hub() {
    HubConfig config;
    config.clock = std::make_shared<ManualClock>();
    auto opened = open_hub(std::move(config));
    EXPECT_TRUE(opened) << opened.error().full_text();
    return *opened;
}

// Runs a task until its script ends.
void run_until_script_ends(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const ScriptEnd&) {
            ended = true;
        }
    });
    io.run();
    EXPECT_TRUE(ended);
}

TEST(IntervalPolicy, HousekeepingDeliversMissedTicksBackToBack) {
    auto hub = memory_hub();
    // Asleep for 7 s after the second tick.
    auto ticks = std::make_shared<ScriptedTicks>(6, std::map<std::size_t, std::chrono::nanoseconds>{{2, 7s}});
    run_until_script_ends(housekeeping(hub, ticks));
    EXPECT_EQ(ticks->returned, (std::vector<std::int64_t>{0, 2, 9, 9, 9, 10}));
}

TEST(IntervalPolicy, LivenessOverrunDelaysTheNextSweep) {
    auto hub = memory_hub();
    int probes = 0;
    ProbeFn probe = [&](boost::asio::ip::address) -> boost::asio::awaitable<bool> {
        ++probes;
        co_return false;
    };
    // The second sweep overruns the 20 s period by 5 s.
    auto ticks = std::make_shared<ScriptedTicks>(5, std::map<std::size_t, std::chrono::nanoseconds>{{2, 25s}});
    run_until_script_ends(liveness_sweep(20s, hub, ticks, probe));
    EXPECT_EQ(ticks->returned, (std::vector<std::int64_t>{0, 20, 45, 65, 85}));
    EXPECT_EQ(probes, 0);  // no PC has an address
}

struct UsageRun {
    std::vector<std::int64_t> minutes;
    std::vector<std::int64_t> reports;
    std::uint32_t counted = 0;
};

UsageRun run_usage_tick(std::size_t waits, std::map<std::size_t, std::chrono::nanoseconds> gaps) {
    auto hub = memory_hub();
    auto ticks = std::make_shared<ScriptedTicks>(waits, std::move(gaps));
    UsageRun run;
    run_until_script_ends(usage_tick(hub, ticks, [&](std::shared_ptr<Hub>) {
        run.reports.push_back(ScriptedTicks::seconds_since_start(ticks->now()));
    }));
    // Every wait served one tick: what the reports did not take were minutes.
    run.minutes = ticks->returned;
    for (auto t : run.reports) run.minutes.erase(std::find(run.minutes.begin(), run.minutes.end(), t));
    return usage_counters(*hub).usage.write([&](auto& usage) {
        run.counted = usage.day.minutes_on;
        return run;
    });
}

TEST(IntervalPolicy, UsageMinutesOnTheGridAndReportChecksHourly) {
    // 126 minutes (0 s to 7500 s) and 3 report checks.
    auto run = run_usage_tick(129, {});
    EXPECT_EQ(run.reports, (std::vector<std::int64_t>{120, 3720, 7320}));
    EXPECT_EQ(run.counted, 126u);
    ASSERT_EQ(run.minutes.size(), 126u);
    for (std::size_t i = 0; i < run.minutes.size(); ++i) EXPECT_EQ(run.minutes[i], 60 * static_cast<std::int64_t>(i));
}

TEST(IntervalPolicy, UsageSkipsMinutesMissedAsleep) {
    // Asleep for 150 s after the second minute: the minute due at 120 s comes
    // late at 210 s, then back on the grid at 240 s; the late report check at
    // 210 s puts the next one an hour after it.
    auto run = run_usage_tick(6, {{2, 150s}});
    EXPECT_EQ(run.minutes, (std::vector<std::int64_t>{0, 60, 210, 240, 300}));
    EXPECT_EQ(run.reports, (std::vector<std::int64_t>{210}));
    EXPECT_EQ(run.counted, 5u);

    auto later = run_usage_tick(70, {{2, 150s}});
    EXPECT_EQ(later.reports, (std::vector<std::int64_t>{210, 3810}));
}

TEST(IntervalPolicy, ReportCheckComesFirstAfterItsPeriodWhenShorter) {
    struct Case {
        std::chrono::nanoseconds period;
        std::chrono::nanoseconds first;
    };
    for (const auto& c : std::vector<Case>{{30s, 30s}, {120s, 120s}, {600s, 120s}}) {
        Interval report({}, c.period, std::min<std::chrono::nanoseconds>(c.period, first_report_check_limit),
                        MissedTicks::delay);
        EXPECT_EQ(report.due().time_since_epoch(), c.first);
        report.ticked(report.due());
        EXPECT_EQ(report.due().time_since_epoch(), c.first + c.period);
    }
}

}  // namespace
}  // namespace kiv::hub
