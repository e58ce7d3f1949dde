// The arithmetic and the table of a load run's report.

#include <gtest/gtest.h>

#include <sstream>

#include "kiv/bench/report.hpp"

namespace kiv::bench {
namespace {

// The rank is p percent of the count, rounded up: p99.5 of 100 values takes the 100th, p50 of two
// takes the first and p51, at 1.02, the second. p0 gives the smallest value and an empty list
// gives 0.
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

// A row is judged on the hub's figure, or on hub divided by baseline when on_ratio is set.
// Equality meets the target in both directions: 30 passes at most 30, and 5 / 10 passes at least
// 0.5. A missing or zero baseline gives no ratio, and a row that needs one then gets no verdict
// instead of a failure.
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
        // The ratio is computed whenever a usable baseline exists, even for a row judged on its
        // figure, as in the second case.
        EXPECT_EQ(ratio(row), c.ratio) << c.hub;
        EXPECT_EQ(met(row), c.met) << c.hub;
    }
}

// Lines go to the stream as they are reported, while rows wait for markdown. Precision follows
// size: 0.25 prints as 0.250, 12.345 as 12.3 and 17452 without decimals.
TEST(BenchReport, PrintsLinesAndOneTableRowPerFigure) {
    std::ostringstream lines;
    Report report(lines);
    report.line("s3_command_p50", 12.345, "ms");
    report.line("s1_hub_rss_empty", 17452, "KiB");
    // The table shows the ratio 40 / 10 = 4×, but the verdict compares 40 ms with the 30 ms target
    // and is no.
    report.add({"3 lock", "p50", 40, "ms", 10.0, "echo", 30.0, Goal::at_most, false, "all acked"});
    report.add({"6 start", "health", 120, "ms", std::nullopt, "", 500.0, Goal::at_most, false, ""});
    // Without a target there is no verdict, so the last column holds a dash followed by the note.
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

TEST(BenchReport, RatioTargetsPrintAsRatiosAndJudgeTheRatio) {
    std::ostringstream lines;
    Report report(lines);
    // 6 / 5 is exactly the target of 1.2 and still passes; the next row's 6.5 / 5 = 1.3 does not.
    report.add({"1 kiv-hub, 2000 PCs idle", "hub CPU while idle", 6, "% core", 5.0, "bare server", 1.2, Goal::at_most,
                true, "reports: hub 1000, baseline 1000"});
    report.add({"1 kiv-hub, 2000 PCs idle", "hub CPU while idle", 6.5, "% core", 5.0, "bare server", 1.2,
                Goal::at_most, true, ""});
    report.add({"1 kiv-hub, 2000 PCs idle", "hub memory per PC above the empty hub", 23.5, "KB", std::nullopt, "",
                24.0, Goal::at_most, false, ""});
    // With no baseline the ratio target cannot be judged, so the row prints a dash, not a no.
    report.add({"1 kiv-hub, 2000 PCs idle", "hub CPU while idle", 6, "% core", std::nullopt, "", 1.2, Goal::at_most,
                true, "baseline did not run"});
    std::ostringstream table;
    report.markdown(table);
    EXPECT_EQ(table.str(),
              "| # | measure | hub | baseline (same run) | ratio | target | met |\n"
              "|---|---|---|---|---|---|---|\n"
              "| 1 kiv-hub, 2000 PCs idle | hub CPU while idle | 6 % core | 5 % core (bare server) | 1.20× | ≤ 1.20× | yes "
              "(reports: hub 1000, baseline 1000) |\n"
              "| 1 kiv-hub, 2000 PCs idle | hub CPU while idle | 6.5 % core | 5 % core (bare server) | 1.30× | ≤ 1.20× | "
              "**no** |\n"
              "| 1 kiv-hub, 2000 PCs idle | hub memory per PC above the empty hub | 23.5 KB | – | – | ≤ 24 KB | yes |\n"
              "| 1 kiv-hub, 2000 PCs idle | hub CPU while idle | 6 % core | – | – | ≤ 1.20× | – (baseline did not run) |\n");
}

// The leading number is compared as a number, since as text "10 bridged" would come before "2
// kiv-hub, storm". Rows with the same number must keep their order of arrival, so the sort has to
// be stable.
TEST(BenchReport, RowsSortByScenarioNumberKeepingTheirOrderWithin) {
    std::vector<Row> rows;
    for (const char* scenario : {"3 kiv-hub, lock", "1 kiv-hub, idle", "3 with misbehaving peers", "10 bridged",
                                 "1 embedded hub, idle", "3 embedded hub, lock", "2 kiv-hub, storm"}) {
        Row row;
        row.scenario = scenario;
        rows.push_back(row);
    }
    sort_by_scenario(rows);
    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row.scenario);
    EXPECT_EQ(order, (std::vector<std::string>{"1 kiv-hub, idle", "1 embedded hub, idle", "2 kiv-hub, storm",
                                                "3 kiv-hub, lock", "3 with misbehaving peers", "3 embedded hub, lock",
                                                "10 bridged"}));
}

// Two decimals from 1 up to 10 keep 1.23 distinct from a target of 1.20, where one decimal would
// print both as 1.2. Whole values drop their decimals, 12.34 keeps one and 0.586 keeps three.
TEST(BenchReport, RatiosNearTheirTargetKeepTwoDecimals) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.23, "1.23×"}, {1.2, "1.20×"}, {1.5, "1.50×"}, {2, "2×"}, {9.994, "9.99×"},
        {12.34, "12.3×"}, {0.586, "0.586×"}, {150, "150×"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(ratio_text(value), text) << value;
}

// A megabyte here is 1,000,000 bytes, not 1,048,576, so 2,048,000 bytes count as 2.048 MB and half
// a second spent on them gives about 244 ms per MB.
TEST(BenchReport, CpuPerMegabyteDividesCpuTimeByBytesPassed) {
    struct Case {
        double cpu_seconds;
        std::uint64_t bytes;
        std::optional<double> ms_per_mb;
    };
    const std::vector<Case> cases = {
        {1.0, 1'000'000, 1000.0},   // a second for one MB
        {2.0, 100'000'000, 20.0},   // 2 s for 100 MB
        {0.0, 5'000'000, 0.0},      // nothing spent
        {0.5, 2'048'000, 0.5 * 1000 / 2.048},
        {1.0, 0, std::nullopt},     // nothing passed: no figure, not infinity
    };
    for (const auto& c : cases) {
        const auto got = cpu_ms_per_mb(c.cpu_seconds, c.bytes);
        ASSERT_EQ(got.has_value(), c.ms_per_mb.has_value()) << c.bytes;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.ms_per_mb) << c.cpu_seconds << " s for " << c.bytes;
        }
    }
    // The hub's ratio to its baseline is the ratio of the two per-MB figures.
    Row row;
    row.hub = *cpu_ms_per_mb(3.0, 60'000'000);       // 50 ms/MB
    row.baseline = *cpu_ms_per_mb(1.0, 40'000'000);  // 25 ms/MB
    row.target = 1.5;
    row.on_ratio = true;
    // 50 / 25 = 2, above the target of 1.5. Since met returns an optional, comparing it with false
    // also fails if no verdict was reached.
    EXPECT_DOUBLE_EQ(*ratio(row), 2.0);
    EXPECT_EQ(met(row), false);
}

// An embedded row is paired with the kiv-hub row that has the same scenario number, the same text
// after the program name and the same measure. Only embedded rows gain a note; kiv-hub rows keep
// theirs as they were.
TEST(BenchReport, EmbeddedRowsCarryKivHubsFigureOfTheSameScenarioAndMeasure) {
    EXPECT_EQ(program_scenario(1, kiv_hub_program, "2000 PCs idle"), "1 kiv-hub, 2000 PCs idle");
    EXPECT_EQ(program_scenario(4, embedded_hub_program, "1000 PCs"), "4 embedded hub, 1000 PCs");
    std::vector<Row> rows = {
        {"1 kiv-hub, 2000 PCs idle", "hub CPU while idle", 6, "% core", 3.0, "bare", 1.2, Goal::at_most, true, ""},
        {"1 kiv-hub, 2000 PCs idle", "hub memory per PC", 20, "KB", std::nullopt, "", 24.0, Goal::at_most, false, ""},
        {"3 kiv-hub, lock", "command_result p50", 0, "ms", std::nullopt, "", std::nullopt, Goal::at_most, false,
         "did not run: no console"},
        {"1 embedded hub, 2000 PCs idle", "hub CPU while idle", 9, "% core", 3.0, "bare", 1.2, Goal::at_most, true,
         "reports 100"},
        {"1 embedded hub, 2000 PCs idle", "hub memory per PC", 21, "KB", std::nullopt, "", 24.0, Goal::at_most, false,
         ""},
        {"3 embedded hub, lock", "command_result p50", 40, "ms", 20.0, "echo", 1.5, Goal::at_most, true, ""},
        {"2 embedded hub, storm", "all seen online", 900, "ms", 800.0, "echo", 1.1, Goal::at_most, true, ""},
    };
    note_kiv_hub_figures(rows);
    // One note per row, in row order. An existing note stays in front, joined by a semicolon, and
    // the ratio 6 / 3 = 2× is added where kiv-hub has a baseline; the memory row has none and
    // shows the figure alone.
    const std::vector<std::string> notes = {
        "", "", "did not run: no console",
        "reports 100; kiv-hub 6 % core, its ratio 2×",
        "kiv-hub 20 KB",
        "",  // kiv-hub's figure did not run
        "",  // no kiv-hub row in this run
    };
    // Equal sizes keep the loop below from indexing past the end of the notes.
    ASSERT_EQ(rows.size(), notes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].note, notes[i]) << rows[i].scenario;
}

}  // namespace
}  // namespace kiv::bench
