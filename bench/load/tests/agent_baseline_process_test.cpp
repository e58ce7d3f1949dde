// The idle baseline alone in its process: the driver reads where it listens
// and its counts, and its memory from /proc, while real simulated PCs hold
// connections to it.

#include <gtest/gtest.h>

#include <thread>

#include "kiv/bench/agent_baseline_process.hpp"
#include "kiv/bench/fixture.hpp"
#include "kiv/bench/hub_process.hpp"
#include "kiv/sim_agent/fleet.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each line goes through its writer and then its reader, so the two must agree on the format. Both
// readers are then given malformed lines, which they must refuse instead of reading as far as they
// make sense.
TEST(AgentBaselineLines, ReadBackAsWrittenAndNothingElse) {
    const BaselinePorts ports{4242, 65535};
    const auto read_ports = read_ports_line(ports_line(ports));
    ASSERT_TRUE(read_ports);
    EXPECT_EQ(read_ports->agent, 4242);
    EXPECT_EQ(read_ports->console, 65535);
    // The first count is 2^64 - 1, the largest std::uint64_t, so reading it through a signed or
    // narrower type would show here.
    const BaselineCounts counts{18'446'744'073'709'551'615ULL, 0, 2000};
    const auto read_counts = read_counts_line(counts_line(counts));
    ASSERT_TRUE(read_counts);
    EXPECT_EQ(read_counts->reports, counts.reports);
    EXPECT_EQ(read_counts->unreadable, 0u);
    EXPECT_EQ(read_counts->connected, 2000u);

    // These lines break the format by word, number of fields, spacing or range: port 0 and 65536
    // lie just outside 1 to 65535, and two spaces are not taken as one.
    for (const std::string_view line : {"", "ports", "ports 1", "ports 1 2 3", "ports 0 2", "ports 1 65536",
                                        "ports  1 2", "ports 1 x", "ports -1 2", "counts 1 2 3", "porst 1 2"})
        EXPECT_FALSE(read_ports_line(line)) << line;
    // The twenty nines exceed 2^64 - 1, so an overflowing number must be refused, not wrapped. A
    // trailing space spoils the line too.
    for (const std::string_view line : {"", "counts", "counts 1 2", "counts 1 2 3 4", "counts 1 2 3 ",
                                        "counts 1 2 99999999999999999999", "ports 1 2", "counts 1, 2, 3"})
        EXPECT_FALSE(read_counts_line(line)) << line;
}

TEST(AgentBaselineProcess, HoldsSimulatedPcsAndCountsTheirReports) {
    const fs::path folder = fs::path(::testing::TempDir()) / "kiv-bench-agent-baseline-process";
    auto lab = lab_fixture(folder / "lab", 2);
    ASSERT_TRUE(lab) << lab.error().full_text();
    AgentBaselineLaunch launch;
    launch.binary = KIV_BENCH_AGENT_BASELINE;
    launch.hub_data = lab->hub_data;
    launch.log_file = folder / "agent-baseline.log";
    launch.threads = 2;
    auto server = AgentBaselineProcess::start(launch, Clock::now() + 10s);
    ASSERT_TRUE(server) << server.error().full_text();
    // Sampled before any PC connects, which shows that the pid is that of a live process whose
    // memory can be read.
    auto empty = sample_process((*server)->pid());
    ASSERT_TRUE(empty);
    EXPECT_GT(empty->rss_kib, 0u);

    sim_agent::SimOptions options;
    options.hub_host = "127.0.0.1";
    options.hub_port = (*server)->ports().agent;
    options.state_dir = lab->pc_states;
    options.count = 2;
    options.base = std::string(fixture_pc_base);
    // A short interval, so the reports waited for below gather quickly.
    options.state_every_ms = 100;
    auto events = sim_agent::EventLog::open(std::nullopt);
    ASSERT_TRUE(events);
    auto fleet = sim_agent::Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    // Both PCs write to the one event log, so six is their total, not six each.
    ASSERT_TRUE((*events)->wait_for_count("state_sent", 6, Clock::now() + 30s));
    // Reports in flight arrive a moment after the PCs count them sent.
    const auto sent = (*events)->count("state_sent");
    // Declared outside the loop so that the last answer is still there to check once polling ends.
    std::optional<BaselineCounts> counts;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        auto asked = (*server)->counts(Clock::now() + 5s);
        ASSERT_TRUE(asked) << asked.error().full_text();
        counts = *asked;
        if (counts->reports >= sent) break;
    }
    ASSERT_TRUE(counts);
    // The PCs go on reporting while the counts are asked for, so the server may be ahead of the
    // number noted earlier; equality would fail by chance.
    EXPECT_GE(counts->reports, sent);
    EXPECT_EQ(counts->unreadable, 0u);
    EXPECT_EQ(counts->connected, 2u);
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + 10s));
    // Copied first, because reset destroys the object that knows the pid.
    const pid_t pid = (*server)->pid();
    server->reset();
    // Closing its input ended it.
    EXPECT_FALSE(sample_process(pid));
}

TEST(AgentBaselineProcess, SaysWhenTheProgramDoesNotStart) {
    AgentBaselineLaunch launch;
    launch.binary = fs::path(::testing::TempDir()) / "no-such-program";
    launch.hub_data = fs::path(::testing::TempDir());
    launch.log_file = fs::path(::testing::TempDir()) / "kiv-bench-no-such-program.log";
    const auto started = Clock::now();
    // The deadline is 10 s but the check below allows only 5 s, so a start that sat out its
    // deadline would fail the test.
    auto missing = AgentBaselineProcess::start(launch, Clock::now() + 10s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full_text().find("did not say where it listens"), std::string::npos)
        << missing.error().full_text();
    EXPECT_LT(Clock::now() - started, 5s);  // its end is seen, not waited out
}

}  // namespace
}  // namespace kiv::bench
