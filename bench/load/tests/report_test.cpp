// The arithmetic and the table of a load run's report.

#include <gtest/gtest.h>

#include <sstream>

#include "kiv/bench/report.hpp"

namespace kiv::bench {
namespace {

TEST(BenchReport, PercentileTakesTheNearestRank) {
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const std::vector<double> hundred = [] {
        std::vector<double> v;
        for (int i = 100; i >= 1; --i) v.push_back(i);  // unsorted on purpose
        return v;
    }();
    const std::vector<Case> cases = {
        {{}, 50, 0},          {{7}, 99, 7},          {{3, 1, 2}, 50, 2},  {{3, 1, 2}, 100, 3},
        {{3, 1, 2}, 0, 1},    {hundred, 50, 50},     {hundred, 99, 99},   {hundred, 99.5, 100},
        {{10, 20}, 50, 10},   {{10, 20}, 51, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile(c.values, c.p), c.expected) << "p" << c.p << " of " << c.values.size();
    }
}

TEST(BenchReport, TargetsAreMetOnTheFigureOrOnTheRatio) {
    struct Case {
        double hub;
        std::optional<double> baseline;
        std::optional<double> target;
        Goal goal;
        bool on_ratio;
        std::optional<double> ratio;
        std::optional<bool> met;
    };
    const std::vector<Case> cases = {
        {30, std::nullopt, 30.0, Goal::at_most, false, std::nullopt, true},
        {30.5, 3.0, 30.0, Goal::at_most, false, 30.5 / 3.0, false},
        {40, 20.0, 2.0, Goal::at_most, true, 2.0, true},
        {41, 20.0, 2.0, Goal::at_most, true, 41.0 / 20.0, false},
        {5, 10.0, 0.5, Goal::at_least, true, 0.5, true},
        {4, 10.0, 0.5, Goal::at_least, true, 0.4, false},
        {4, 0.0, 0.5, Goal::at_least, true, std::nullopt, std::nullopt},
        {4, std::nullopt, std::nullopt, Goal::at_most, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Row row;
        row.hub = c.hub;
        row.baseline = c.baseline;
        row.target = c.target;
        row.goal = c.goal;
        row.on_ratio = c.on_ratio;
        EXPECT_EQ(ratio(row), c.ratio) << c.hub;
        EXPECT_EQ(met(row), c.met) << c.hub;
    }
}

TEST(BenchReport, PrintsLinesAndOneTableRowPerFigure) {
    std::ostringstream lines;
    Report report(lines);
    report.line("s3_command_p50", 12.345, "ms");
    report.line("s1_hub_rss_empty", 17452, "KiB");
    report.add({"3 lock", "p50", 40, "ms", 10.0, "echo", 30.0, Goal::at_most, false, "all acked"});
    report.add({"6 start", "health", 120, "ms", std::nullopt, "", 500.0, Goal::at_most, false, ""});
    report.add({"4 pictures", "relay", 0.25, "MB/s", std::nullopt, "", std::nullopt, Goal::at_least, false,
                "did not run: no watch"});
    EXPECT_EQ(lines.str(), "s3_command_p50: 12.3 ms\ns1_hub_rss_empty: 17452 KiB\n");
    std::ostringstream table;
    report.markdown(table);
    EXPECT_EQ(table.str(),
              "| # | measure | hub | baseline (same run) | ratio | target | met |\n"
              "|---|---|---|---|---|---|---|\n"
              "| 3 lock | p50 | 40 ms | 10 ms (echo) | 4× | ≤ 30 ms | **no** (all acked) |\n"
              "| 6 start | health | 120 ms | – | – | ≤ 500 ms | yes |\n"
              "| 4 pictures | relay | 0.250 MB/s | – | – | – | – (did not run: no watch) |\n");
}

}  // namespace
}  // namespace kiv::bench
