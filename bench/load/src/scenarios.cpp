/*
 * Drives a hub process through numbered load scenarios and reports its figures beside those of a
 * comparison run. A scenario starts the hub, connects a fleet of simulated PCs and, where needed,
 * signed-in consoles, then measures with a steady clock and /proc samples. Helpers hand failures
 * back as Result or StepResult; the entry functions turn a failure of the hub's part into a table
 * row through note_failure and return early. Figures go to the run's report as single lines and as
 * rows. PCs have to be connected before commands or idle and relay windows start, or connecting
 * would count in the figures.
 */
#include "kiv/bench/scenarios.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include "kiv/bench/agent_baseline.hpp"
#include "kiv/bench/agent_baseline_process.hpp"
#include "kiv/bench/baseline.hpp"
#include "kiv/bench/console_client.hpp"
#include "kiv/bench/hub_process.hpp"
#include "kiv/bench/misbehaving_peers.hpp"
#include "kiv/bench/picture_tally.hpp"
#include "kiv/common/hex.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/security/base64.hpp"
#include "kiv/security/random_bytes.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/share_download.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Keeps the fraction: a cast to whole milliseconds would turn an answer after 0.4 ms into 0.
double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The row sets no baseline and no target, so the failed step stays visible in the table without a
// verdict. The opening words of the note are a contract with note_kiv_hub_figures, which passes
// over rows that start with them. Being void, the call can stand in a caller's `return` statement.
void note_failure(LoadRun& run, const std::string& scenario, const std::string& what, const kiv::Error& error) {
    std::cout << "failed: " << scenario << ": " << error.full_text() << std::endl;
    Row row;
    row.scenario = scenario;
    row.measure = what;
    row.note = "did not run: " + error.full_text();
    run.report.add(std::move(row));
}

// Gives the hub up to 30 s to become ready, so callers may connect to its ports as soon as they
// have the result. The tag goes into the log file's name: callers put the scenario in it, and the
// program too where a scenario runs with both, so that one hub's log does not replace another's.
Result<HubProcess> start_hub(const LoadRun& run, const fs::path& data, const std::string& tag,
                             HubKind kind = HubKind::kiv_hub, std::vector<std::string> extra_args = {},
                             bool console_tls = false) {
    HubLaunch launch;
    launch.binary = kind == HubKind::embedded ? run.settings.embedded_hub_binary : run.settings.hub_binary;
    launch.kind = kind;
    launch.data_dir = data;
    launch.log_file = run.settings.work_dir / ("hub-" + tag + ".log");
    launch.cpus = run.settings.hub_cpus;
    launch.extra_args = std::move(extra_args);
    launch.console_tls = console_tls;
    auto hub = HubProcess::start(launch);
    if (!hub) return hub;
    if (auto ready = hub->wait_ready(Clock::now() + 30s); !ready) return fail(ready.error());
    return hub;
}

struct RunningFleet {
    // Shared between the fleet, which records events in it, and the scenario, which counts them to
    // learn when the PCs are connected and how many reports or pictures they sent.
    std::shared_ptr<sim_agent::EventLog> events;
    std::unique_ptr<sim_agent::Fleet> fleet;
};

// The fleet is PCs `first` to `first + count - 1` on the same base that pc_ids and credentials
// use. PC number n is therefore the same PC in a fleet, in a command's targets and in a baseline.
sim_agent::SimOptions fleet_options(const LoadRun& run, std::uint16_t agent_port, unsigned count, unsigned first) {
    sim_agent::SimOptions options;
    options.hub_host = "127.0.0.1";
    options.hub_port = agent_port;
    options.state_dir = run.lab.pc_states;
    options.count = count;
    options.first = first;
    options.base = std::string(fixture_pc_base);
    options.state_every_ms = 3000;  // an agent's idle pace
    options.threads = 4;
    return options;
}

// Takes the port from a running hub; baselines call the other overload with the port of their own
// server.
sim_agent::SimOptions fleet_options(const LoadRun& run, const HubProcess& hub, unsigned count, unsigned first) {
    return fleet_options(run, hub.agent_port(), count, first);
}

// A fleet with its keys and certificates read, not yet connecting.
Result<RunningFleet> make_fleet(const sim_agent::SimOptions& options,
                                const std::optional<fs::path>& events_file = std::nullopt) {
    RunningFleet running;
    auto events = sim_agent::EventLog::open(events_file);
    if (!events) return fail(events.error());
    running.events = *events;
    auto fleet = sim_agent::Fleet::make(options, running.events);
    if (!fleet) return fail(fleet.error());
    running.fleet = std::move(*fleet);
    return running;
}

// Returns while the PCs are still connecting. Callers wait for the `connected` events, with a
// deadline, before they measure or send anything.
Result<RunningFleet> start_fleet(const sim_agent::SimOptions& options,
                                 const std::optional<fs::path>& events_file = std::nullopt) {
    auto running = make_fleet(options, events_file);
    if (running) running->fleet->start();
    return running;
}

Result<std::vector<sim_agent::PcCredentials>> credentials(const LoadRun& run, unsigned first, unsigned count) {
    std::vector<sim_agent::PcCredentials> out;
    // One PC that cannot be loaded fails the whole call. Callers rely on the positions: element i
    // belongs to PC first + i, with no gaps.
    for (unsigned number = first; number < first + count; ++number) {
        auto loaded = sim_agent::load_pc_credentials(
            sim_agent::pc_folder(run.lab.pc_states, sim_agent::pc_id(fixture_pc_base, number)));
        if (!loaded) return fail(loaded.error());
        out.push_back(std::move(*loaded));
    }
    return out;
}

Result<std::unique_ptr<ConsoleClient>> signed_in_console(const HubProcess& hub) {
    auto console = ConsoleClient::connect(hub.console_port(), Clock::now() + 10s);
    if (!console) return console;
    auto signed_in = (*console)->login(bench_admin_name, bench_admin_pin, Clock::now() + 10s);
    // Two different failures: an error means that the login got no verdict, while a false value
    // means that the hub gave one and it was no. Both become an error here, so a returned console
    // is signed in.
    if (!signed_in) return fail(signed_in.error());
    if (!*signed_in) return fail("the bench admin could not sign in");
    return console;
}

struct Latencies {
    // One entry per command, whereas the next two fields count PCs: 10 commands to 40 PCs give 10
    // times and 400 expected acknowledgements.
    std::vector<double> ms;
    std::uint64_t acknowledged = 0;
    std::uint64_t expected = 0;
    std::uint64_t device_events = 0;
    std::uint64_t snapshots = 0;  // the console fell behind and got every PC again
};

// Lock and unlock in turn, each to every id, one after another.
Result<Latencies> send_commands(ConsoleClient& console, const std::vector<std::string>& ids, unsigned count,
                                const std::string& tag) {
    // The next command goes out only after the result of the one before it has come back. A sample
    // is thus a full round trip, with no other command of this console waiting in front of it.
    Latencies out;
    for (unsigned i = 0; i < count; ++i) {
        // Tags differ between calls on the same console, so a result that belongs to an earlier
        // call cannot be taken for the answer to this one.
        const auto request_id = tag + "-" + std::to_string(i);
        const nlohmann::json action = i % 2 == 0 ? nlohmann::json{{"kind", "lock"}} : nlohmann::json{{"kind", "unlock"}};
        const nlohmann::json command{{"type", "command"}, {"request_id", request_id}, {"targets", ids}, {"action", action}};
        const auto sent_at = Clock::now();
        if (auto sent = console.send(command, sent_at + 10s); !sent) return fail(sent.error());
        for (;;) {
            // Only the answer is parsed: the reader must keep up with the
            // hub, which writes a device event per PC and at times every PC.
            auto message = console.receive_text(sent_at + 20s);
            if (!message) return fail(message.error().context("no command_result for " + request_id));
            if (message->type == "device") ++out.device_events;
            if (message->type == "snapshot") ++out.snapshots;
            // Other messages are read and dropped, but the time they take stays in the sample:
            // they come over the same connection ahead of the result, as they would for a real
            // console.
            if (message->type != "command_result") continue;
            const auto event = nlohmann::json::parse(message->text, nullptr, false);
            if (event.is_discarded()) return fail("the hub sent a command_result that is not JSON");
            const auto& result = event["result"];
            if (result.value("request_id", "") != request_id) continue;
            // The clock is read after the result was parsed, so parsing this one message is part
            // of the sample.
            out.ms.push_back(ms_of(Clock::now() - sent_at));
            // A result without an `ok` count adds 0, which shows up as acknowledged falling short
            // of expected.
            out.acknowledged += result.value("ok", 0u);
            out.expected += ids.size();
            break;
        }
    }
    return out;
}

// The hub keeps at most this many watched PCs per console.
constexpr std::size_t watch_limit = 500;

// Each thumbnail_sent line of a fleet's events file: the PC and the time
// its picture was taken.
Result<std::vector<PictureId>> read_sent_pictures(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return fail("could not read " + file.string());
    std::vector<PictureId> sent;
    std::string line;
    while (std::getline(in, line)) {
        // A cheap text search first, as the file holds the fleet's other events too. The parse
        // below then confirms the match, since the words could stand elsewhere in a line; a line
        // that is not whole JSON is skipped.
        if (line.find("\"thumbnail_sent\"") == std::string::npos) continue;
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded() || parsed.value("event", "") != "thumbnail_sent") continue;
        // PC and time together are the picture's identity: tally_pictures matches what a console
        // received against this pair.
        sent.push_back({parsed.value("pc", ""), parsed.value("taken_at", std::uint64_t{0})});
    }
    return sent;
}

std::vector<std::string> pc_ids(unsigned first, unsigned count) {
    std::vector<std::string> ids;
    // Numbers run from `first` without a gap, so pc_ids(1, n) names exactly the PCs of a fleet
    // started with count n and first 1.
    for (unsigned number = first; number < first + count; ++number) ids.push_back(sim_agent::pc_id(fixture_pc_base, number));
    return ids;
}

struct EchoBaseline {
    // Declared before the clients, so that it is destroyed after them: they are connected to it.
    std::unique_ptr<EchoServer> server;
    std::unique_ptr<EchoFleet> clients;
};

// Uses the hub's own TLS data and the credentials of PCs 1 to `count`. The clients connect inside
// this call, which is why reconnect_storm puts its window around it and then asks the clients for
// their connect time.
Result<EchoBaseline> echo_baseline(const LoadRun& run, unsigned count, unsigned concurrency) {
    auto tls = baseline_tls(run.lab.hub_data);
    if (!tls) return fail(tls.error());
    auto pcs = credentials(run, 1, count);
    if (!pcs) return fail(pcs.error());
    EchoBaseline baseline;
    // The hub runs four I/O threads; the echo server gets as many, on the same cores.
    auto server = EchoServer::start(*tls, 4, run.settings.hub_cpus);
    if (!server) return fail(server.error());
    baseline.server = std::move(*server);
    auto clients = EchoFleet::connect(baseline.server->port(), *pcs, concurrency, 4);
    if (!clients) return fail(clients.error());
    baseline.clients = std::move(*clients);
    return baseline;
}

// Rounds follow one another without overlap, like the commands in send_commands. One failed round
// fails the whole set, as percentiles over fewer rounds would not compare.
Result<std::vector<double>> echo_rounds(EchoFleet& clients, unsigned rounds, std::size_t bytes) {
    std::vector<double> ms;
    for (unsigned i = 0; i < rounds; ++i) {
        auto took = clients.round(bytes, false);
        if (!took) return fail(took.error());
        ms.push_back(ms_of(*took));
    }
    return ms;
}

// The text is thrown away and its length kept; the id is a filler of 32 characters. echo_fanout
// sends rounds of this size.
std::size_t command_frame_bytes() {
    // What one PC receives for a lock: a command with its id and action.
    return nlohmann::json{{"type", "command"}, {"id", "0123456789abcdef0123456789abcdef"}, {"action", {{"kind", "lock"}}}}
        .dump()
        .size();
}

// A step of a scenario that did not run: what it was and why.
struct StepFailure {
    // Names the step, and becomes the `measure` of the row when an entry function passes the
    // failure on to note_failure.
    std::string what;
    kiv::Error error;
};
template <class T>
using StepResult = tl::expected<T, StepFailure>;

StepFailure step_failed(std::string what, kiv::Error error) { return {std::move(what), std::move(error)}; }

// "window: s1 hub idle [kiv-hub] start (pid 1234)" on standard error, so a
// script can attach a profiler to the process measured while it lasts; pid 0
// when the window times a process not started yet.
void mark_window(const std::string& what, const Program& program, bool start, pid_t pid) {
    // Standard error keeps these marks apart from the figures on standard output, and std::endl
    // flushes them, so a script sees the start while the window is still open. A start needs its
    // end on the failing paths too, or a profiler would stay attached.
    std::cerr << "window: " << what << " [" << program.name << "] " << (start ? "start" : "end") << " (pid " << pid
              << ")" << std::endl;
}

// The prefix of a program's "name: value unit" lines: s1 for kiv-hub, e1 for the embedded hub.
std::string line_prefix(const Program& program, int scenario) {
    // Keeps the two programs' lines apart when both run the same scenario: scenario 4 gives s4 for
    // one and e4 for the other. The prefix also goes into log and data file names.
    return (program.kind == HubKind::embedded ? "e" : "s") + std::to_string(scenario);
}

// How long each idle window lasts, the hub's and its baseline's alike.
constexpr auto idle_window = 10s;

struct IdleRun {
    // Handed on rather than stopped: scenario 3 sends its commands to these same connected PCs.
    RunningFleet fleet;  // still connected
    double per_pc_kb = 0;
    std::uint64_t rss_kib = 0;  // with every PC connected
    double cpu = 0;
    std::uint64_t reports = 0;  // state reports the PCs sent in the window
};

// Scenario 1 on a hub that was just started: its memory empty, then with
// every PC connected and idle, and its CPU meanwhile.
StepResult<IdleRun> run_idle(LoadRun& run, const HubProcess& hub, const Program& program) {
    const auto& settings = run.settings;
    const auto prefix = line_prefix(program, 1);
    // Lets the work of starting up settle. The sample that follows is subtracted from the later
    // one, so it has to be taken before the first PC connects.
    std::this_thread::sleep_for(2s);
    auto empty = sample_process(hub.pid());
    if (!empty) return tl::unexpected(step_failed("memory", empty.error()));
    run.report.line(prefix + "_hub_rss_empty", static_cast<double>(empty->rss_kib), "KiB");

    auto fleet = start_fleet(fleet_options(run, hub.agent_port(), settings.pcs, 1));
    if (!fleet) return tl::unexpected(step_failed("fleet", fleet.error()));
    // Read after start_fleet has returned, which leaves loading the keys and certificates out of
    // the connect time.
    const auto connect_started = Clock::now();
    if (!fleet->events->wait_for_count("connected", settings.pcs, Clock::now() + 300s)) {
        return tl::unexpected(step_failed(
            "connect", kiv::Error("only " + std::to_string(fleet->events->count("connected")) + " of " +
                                  std::to_string(settings.pcs) + " PCs connected in 300 s")));
    }
    run.report.line(prefix + "_connect_all", ms_of(Clock::now() - connect_started), "ms");
    // Gives whatever follows the last handshakes time to finish, so that the window sees idle PCs
    // and not the tail of their connecting.
    std::this_thread::sleep_for(5s);
    mark_window("s1 hub idle", program, true, hub.pid());
    // Counts the load in the window: at one report in 3 s, 100 PCs send about 333 in 10 s. The
    // row's note shows it beside the baseline's count, as CPU figures compare only under a like
    // load.
    const auto reports_before = fleet->events->count("state_sent");
    auto before = sample_process(hub.pid());
    std::this_thread::sleep_for(idle_window);
    auto after = sample_process(hub.pid());
    const auto reports_after = fleet->events->count("state_sent");
    mark_window("s1 hub idle", program, false, hub.pid());
    // Checked after the end mark, so the window is closed on this path as well. A missing sample
    // means that the process could not be read any more.
    if (!before || !after) return tl::unexpected(step_failed("memory", kiv::Error("the hub went away")));
    IdleRun out;
    out.fleet = std::move(*fleet);
    // A KiB is 1.024 KB. Growing from 20,000 to 120,000 KiB with 2,000 PCs gives 100,000 × 1.024 /
    // 2,000 = 51.2 KB a PC. The cast to double comes before the subtraction, so memory that shrank
    // gives a negative figure instead of wrapping.
    out.per_pc_kb = (static_cast<double>(after->rss_kib) - static_cast<double>(empty->rss_kib)) * 1.024 / settings.pcs;
    out.rss_kib = after->rss_kib;
    out.cpu = cpu_percent(*before, *after);
    out.reports = reports_after - reports_before;
    run.report.line(prefix + "_hub_rss_connected", static_cast<double>(after->rss_kib), "KiB");
    run.report.line(prefix + "_rss_per_pc", out.per_pc_kb, "KB");
    run.report.line(prefix + "_idle_cpu", out.cpu, "% of a core");
    run.report.line(prefix + "_idle_reports", static_cast<double>(out.reports), "state reports");
    return out;
}

struct IdleBaseline {
    double cpu = 0;
    double per_pc_kb = 0;
    std::uint64_t rss_kib = 0;  // with every PC connected
    std::uint64_t parsed = 0;   // state reports the baseline read and parsed in the window
    std::uint64_t sent = 0;     // state reports the PCs sent in the window
};

// The same PCs, connected the same way, held by the bare server that reads
// and parses each state report, alone in its process on the hub's cores:
// its memory above its empty self and its CPU over the same window, both
// from /proc as the hub's.
StepResult<IdleBaseline> run_idle_baseline(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const auto prefix = line_prefix(program, 1);
    // A separate process is needed because /proc counts by process: inside the driver, the memory
    // and CPU of the simulated PCs would be mixed into the figure.
    AgentBaselineLaunch launch;
    launch.binary = settings.agent_baseline_binary;
    launch.hub_data = run.lab.hub_data;
    launch.log_file = settings.work_dir / (prefix + "-agent-baseline.log");
    // The hub runs four I/O threads; the baseline gets as many, on the same cores.
    launch.threads = 4;
    launch.cpus = settings.hub_cpus;
    auto server = AgentBaselineProcess::start(launch, Clock::now() + 30s);
    if (!server) return tl::unexpected(step_failed("baseline", server.error()));
    const pid_t pid = (*server)->pid();
    // The same pauses as in run_idle, 2 s before the empty sample and 5 s after the last
    // connection, so that both servers are measured in the same state.
    std::this_thread::sleep_for(2s);
    auto empty = sample_process(pid);
    if (!empty) return tl::unexpected(step_failed("baseline memory", empty.error()));
    auto fleet = start_fleet(fleet_options(run, (*server)->ports().agent, settings.pcs, 1));
    if (!fleet) return tl::unexpected(step_failed("baseline fleet", fleet.error()));
    if (!fleet->events->wait_for_count("connected", settings.pcs, Clock::now() + 300s)) {
        return tl::unexpected(step_failed(
            "baseline connect", kiv::Error("only " + std::to_string(fleet->events->count("connected")) + " of " +
                                           std::to_string(settings.pcs) + " PCs connected to the baseline in 300 s")));
    }
    std::this_thread::sleep_for(5s);
    mark_window("s1 baseline idle", program, true, pid);
    const auto sent_before = fleet->events->count("state_sent");
    // Asked before the first sample and again after the second, so that the work of answering
    // these two requests lies outside the measured CPU.
    auto counts_before = (*server)->counts(Clock::now() + 5s);
    auto before = sample_process(pid);
    std::this_thread::sleep_for(idle_window);
    auto after = sample_process(pid);
    auto counts_after = (*server)->counts(Clock::now() + 5s);
    const auto sent_after = fleet->events->count("state_sent");
    mark_window("s1 baseline idle", program, false, pid);
    // Stopped before the results are checked, so that the early returns below do not differ from
    // the good path in what still runs.
    fleet->fleet->stop();
    if (!before || !after) return tl::unexpected(step_failed("baseline memory", kiv::Error("the baseline went away")));
    if (!counts_before || !counts_after)
        return tl::unexpected(
            step_failed("baseline counts", !counts_before ? counts_before.error() : counts_after.error()));
    IdleBaseline out;
    out.cpu = cpu_percent(*before, *after);
    out.rss_kib = after->rss_kib;
    out.per_pc_kb = (static_cast<double>(after->rss_kib) - static_cast<double>(empty->rss_kib)) * 1.024 / settings.pcs;
    // The server's counter runs from its start, so the window's share is the difference of the two
    // readings. It can differ a little from `sent`, as reports on their way at either edge fall on
    // different sides.
    out.parsed = counts_after->reports - counts_before->reports;
    out.sent = sent_after - sent_before;
    run.report.line(prefix + "_baseline_rss_empty", static_cast<double>(empty->rss_kib), "KiB");
    run.report.line(prefix + "_baseline_rss_connected", static_cast<double>(after->rss_kib), "KiB");
    run.report.line(prefix + "_baseline_rss_per_pc", out.per_pc_kb, "KB");
    run.report.line(prefix + "_baseline_idle_cpu", out.cpu, "% of a core");
    run.report.line(prefix + "_baseline_reports_parsed", static_cast<double>(out.parsed), "state reports");
    run.report.line(prefix + "_baseline_reports_sent", static_cast<double>(out.sent), "state reports");
    // Unlike the reports, this and the next line give the second reading as it stands, not a
    // difference over the window.
    run.report.line(prefix + "_baseline_unreadable", static_cast<double>(counts_after->unreadable), "messages");
    run.report.line(prefix + "_baseline_connected", static_cast<double>(counts_after->connected), "PCs");
    return out;
}

struct CommandRun {
    // Kept open so that the misbehaving run can go on with the same session on the same hub.
    std::unique_ptr<ConsoleClient> console;  // still signed in
    Latencies clean;
    double p50 = 0;
    double p99 = 0;
};

// Scenario 3: lock and unlock from one console to `ids`, one command after
// another.
StepResult<CommandRun> run_commands(LoadRun& run, const HubProcess& hub, const std::vector<std::string>& ids,
                                    const Program& program) {
    const auto& settings = run.settings;
    const auto prefix = line_prefix(program, 3);
    // Signs in before the window opens, so neither the connection nor the login is in the measured
    // part.
    auto console = signed_in_console(hub);
    if (!console) return tl::unexpected(step_failed("console", console.error()));
    mark_window("s3 hub lock", program, true, hub.pid());
    auto clean = send_commands(**console, ids, settings.commands, "clean");
    // Comes before the check for an error, so the window is closed whether or not the commands
    // went through.
    mark_window("s3 hub lock", program, false, hub.pid());
    if (!clean) return tl::unexpected(step_failed("command_result", clean.error()));
    CommandRun out;
    out.console = std::move(*console);
    out.clean = std::move(*clean);
    out.p50 = percentile(out.clean.ms, 50);
    out.p99 = percentile(out.clean.ms, 99);
    run.report.line(prefix + "_command_p50", out.p50, "ms");
    run.report.line(prefix + "_command_p99", out.p99, "ms");
    run.report.line(prefix + "_acknowledged", static_cast<double>(out.clean.acknowledged), "acks");
    run.report.line(prefix + "_expected", static_cast<double>(out.clean.expected), "acks");
    // An average over the commands, which shows how much event traffic the console had to read
    // between a command and its result.
    run.report.line(prefix + "_device_events_per_command",
                    static_cast<double>(out.clean.device_events) / settings.commands, "events");
    run.report.line(prefix + "_snapshots_per_command", static_cast<double>(out.clean.snapshots) / settings.commands,
                    "snapshots");
    return out;
}

// The echo to every PC, the lock's baseline: its p50 and p99.
std::optional<std::pair<double, double>> echo_fanout(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    auto baseline = echo_baseline(run, settings.command_pcs, 64);
    // A missing echo figure is no failure of the scenario: it is printed, and the row is then
    // written without a baseline.
    if (!baseline) {
        std::cout << "failed: echo baseline: " << baseline.error().full_text() << std::endl;
        return std::nullopt;
    }
    // The echo server and its clients run inside the driver, so the process to profile is this
    // one.
    mark_window("s3 baseline echo", program, true, ::getpid());
    // As many rounds as there were commands, so that the percentiles of both sides rest on the
    // same number of samples.
    auto rounds = echo_rounds(*baseline->clients, settings.commands, command_frame_bytes());
    mark_window("s3 baseline echo", program, false, ::getpid());
    if (!rounds) {
        std::cout << "failed: echo rounds: " << rounds.error().full_text() << std::endl;
        return std::nullopt;
    }
    const auto prefix = line_prefix(program, 3);
    const double p50 = percentile(*rounds, 50);
    const double p99 = percentile(*rounds, 99);
    run.report.line(prefix + "_echo_fanout_p50", p50, "ms");
    run.report.line(prefix + "_echo_fanout_p99", p99, "ms");
    return std::pair{p50, p99};
}

// A command id of the hub's form (a version-4 UUID), so the frame is as long.
std::string baseline_command_id(unsigned round) {
    // 36 characters and the terminator. Round 7 becomes 00000000-0000-4000-8000-000000000007;
    // twelve digits hold any 32-bit number, so the length does not change and ids do not repeat
    // within a run.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", round);
    return text;
}

// The lock's baseline: the bare server holding the same PCs as the hub sends
// the first `command_pcs` of them the same command frame, lock and unlock in
// turn, and reads back each PC's ack and state report (the simulated PC's
// own), parsing both; its p50 and p99.
std::optional<std::pair<double, double>> protocol_lock_baseline(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const auto prefix = line_prefix(program, 3);
    // Prints the reason and yields nullopt, which becomes the function's empty result: callers
    // then write their rows without this baseline.
    auto failed = [](const kiv::Error& error) {
        std::cout << "failed: lock baseline: " << error.full_text() << std::endl;
        return std::nullopt;
    };
    auto tls = baseline_tls(run.lab.hub_data);
    if (!tls) return failed(tls.error());
    // The hub runs four I/O threads; the baseline gets as many, on the same cores.
    auto server = AgentBaseline::start(*tls, 4, settings.hub_cpus);
    if (!server) return failed(server.error());
    auto fleet = start_fleet(fleet_options(run, (*server)->agent_port(), settings.pcs, 1));
    if (!fleet) return failed(fleet.error());
    const auto connect_deadline = Clock::now() + 300s;
    if (!fleet->events->wait_for_count("connected", settings.pcs, connect_deadline))
        return failed(kiv::Error("only " + std::to_string(fleet->events->count("connected")) + " of " +
                                 std::to_string(settings.pcs) + " PCs connected to the lock baseline"));
    // `connected` in the event log is the PC's view. This waits until the server counts the PCs as
    // well, within the same deadline, so that the first command does not name one it has not
    // registered yet.
    while ((*server)->connected_pcs() < settings.pcs && Clock::now() < connect_deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
    const auto targets = pc_ids(1, settings.command_pcs);
    std::vector<double> ms;
    std::uint64_t acked = 0;
    mark_window("s3 baseline lock", program, true, ::getpid());
    // As many rounds as run_commands sent commands, and the same alternation, so a round of the
    // same number does the same work on both sides.
    for (unsigned i = 0; i < settings.commands; ++i) {
        const auto action =
            i % 2 == 0 ? protocol::Action{protocol::Action::Lock{}} : protocol::Action{protocol::Action::Unlock{}};
        const auto id = baseline_command_id(i);
        // The frame carries the issue time in wall-clock milliseconds, so a new one is built for
        // each round. That happens before command_round takes its own time, which leaves
        // serializing out of the figure.
        const auto issued_at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        const std::string frame = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Command{
            protocol::AgentCommand{id, static_cast<std::uint64_t>(issued_at.count()), action}}});
        // A round ends when the targets have answered or its 20 s are over; an error there gives
        // up the whole baseline, as a partial set would shift the percentiles.
        auto round = (*server)->command_round(frame, id, targets, Clock::now() + 20s);
        if (!round) {
            mark_window("s3 baseline lock", program, false, ::getpid());
            return failed(round.error());
        }
        ms.push_back(ms_of(round->took));
        acked += round->acked_ok;
    }
    mark_window("s3 baseline lock", program, false, ::getpid());
    // Ends the PCs, and waits for them, while the server they talk to still exists; it is
    // destroyed when the function returns.
    fleet->fleet->stop();
    fleet->fleet->wait_until_ended(Clock::now() + 20s);
    const double p50 = percentile(ms, 50);
    const double p99 = percentile(ms, 99);
    run.report.line(prefix + "_lock_baseline_p50", p50, "ms");
    run.report.line(prefix + "_lock_baseline_p99", p99, "ms");
    run.report.line(prefix + "_lock_baseline_acked", static_cast<double>(acked), "acks");
    run.report.line(prefix + "_lock_baseline_expected", static_cast<double>(settings.commands) * targets.size(),
                    "acks");
    return std::pair{p50, p99};
}

// Names no program on purpose: note_kiv_hub_figures finds a row's twin by swapping the program's
// name and comparing the rest, so this text has to be equal for both programs.
std::string idle_scenario(const LoadSettings& settings) { return std::to_string(settings.pcs) + " PCs idle"; }
std::string commands_scenario(const LoadSettings& settings) {
    return "lock to " + std::to_string(settings.command_pcs) + " PCs";
}

// The misbehaving mode on a hub whose clean lock figures are known.
void misbehaving(LoadRun& run, const HubProcess& hub, ConsoleClient& console, const std::vector<std::string>& ids,
                 double p50, double p99) {
    const auto& settings = run.settings;
    // The garbage agents take the numbers after the fleet's, from 2,001 on with 2,000 PCs, so they
    // do not arrive under the identity of a PC that is connected and being timed.
    MisbehavingPeers peers(hub.console_port(), hub.agent_port(), run.lab, settings.pcs + 1, garbage_agents);
    peers.start();
    // Time for the peers to connect, so that the first commands already meet them.
    std::this_thread::sleep_for(2s);
    auto start_sample = sample_process(hub.pid());
    std::vector<double> dirty_ms;
    std::uint64_t dirty_acked = 0;
    std::uint64_t dirty_expected = 0;
    std::uint64_t max_rss = start_sample ? start_sample->rss_kib : 0;
    std::vector<std::uint64_t> rss_series;
    const auto end = Clock::now() + std::chrono::seconds(settings.misbehave_seconds);
    unsigned batch = 0;
    while (Clock::now() < end) {
        // Ten commands, then one memory sample. The time is checked between batches, so the run
        // can go past its end by one batch. The batch number keeps request ids apart: dirty0-3 is
        // the fourth command of the first batch.
        auto dirty = send_commands(console, ids, 10, "dirty" + std::to_string(batch++));
        if (!dirty) {
            peers.stop();
            note_failure(run, "3 with misbehaving peers", "command_result", dirty.error());
            return;
        }
        dirty_ms.insert(dirty_ms.end(), dirty->ms.begin(), dirty->ms.end());
        dirty_acked += dirty->acknowledged;
        dirty_expected += dirty->expected;
        if (auto sample = sample_process(hub.pid())) {
            // Kept in the order taken, because the growth figure below compares the earlier half
            // with the later one.
            rss_series.push_back(sample->rss_kib);
            max_rss = std::max(max_rss, sample->rss_kib);
        }
    }
    // Ends the peers before the figures are worked out; the counts are final from here on.
    const auto counts = peers.stop();
    const double dirty50 = percentile(dirty_ms, 50);
    const double dirty99 = percentile(dirty_ms, 99);
    run.report.line("mis_command_p50", dirty50, "ms");
    run.report.line("mis_command_p99", dirty99, "ms");
    run.report.line("mis_commands", static_cast<double>(dirty_ms.size()), "commands");
    run.report.line("mis_half_open", static_cast<double>(counts.half_open), "connections");
    run.report.line("mis_stalled_tls", static_cast<double>(counts.stalled_tls), "connections");
    run.report.line("mis_garbage_frames", static_cast<double>(counts.garbage_frames), "frames");
    run.report.line("mis_garbage_reconnects", static_cast<double>(counts.garbage_connections), "connections");
    run.report.line("mis_deaf_consoles", static_cast<double>(counts.deaf_consoles), "consoles");
    // Memory: the second half of the run against the first; a hub that
    // keeps what the peers leave grows steadily through both.
    double growth = 0;
    // Four samples put at least two in each half; with fewer, the growth stays 0. Five split into
    // two and three. A first maximum of 51,200 KiB and a second of 56,320 give 5 MiB, and a figure
    // below zero means that memory fell.
    if (rss_series.size() >= 4) {
        const auto half = rss_series.size() / 2;
        const auto first_max = *std::max_element(rss_series.begin(), rss_series.begin() + half);
        const auto last_max = *std::max_element(rss_series.begin() + half, rss_series.end());
        growth = (static_cast<double>(last_max) - static_cast<double>(first_max)) / 1024.0;
        run.report.line("mis_rss_first_half_max", static_cast<double>(first_max), "KiB");
        run.report.line("mis_rss_second_half_max", static_cast<double>(last_max), "KiB");
    }
    run.report.line("mis_rss_max", static_cast<double>(max_rss), "KiB");
    run.report.line("mis_rss_growth_second_half", growth, "MiB");
    const std::string mis = "3 with misbehaving peers, " + std::to_string(settings.misbehave_seconds) + " s";
    const std::string mis_acks = std::to_string(dirty_acked) + "/" + std::to_string(dirty_expected) + " acked";
    // The baseline is the same hub and console just before the peers arrived, and the limit of 2.0
    // is on the ratio.
    run.report.add({mis, "command_result p50", dirty50, "ms", p50, "clean run", 2.0, Goal::at_most, true, mis_acks});
    run.report.add({mis, "command_result p99", dirty99, "ms", p99, "clean run", 2.0, Goal::at_most, true, ""});
    // No baseline here: the limit of 8 MiB applies to the growth itself.
    run.report.add({mis, "hub RSS growth, 2nd half over 1st", growth, "MiB", std::nullopt, "", 8.0, Goal::at_most, false,
                    "max " + figure_text(static_cast<double>(max_rss) / 1024.0) + " MiB"});
}

}  // namespace

// The idle run takes place whatever the choice is, because the PCs it connects are the ones that
// the commands go to. The choice decides what is run on top of it and which rows are written.
void idle_and_commands(LoadRun& run, const Program& program, IdleChoice choice) {
    const auto& settings = run.settings;
    const auto idle_name = program_scenario(1, program.name, idle_scenario(settings));
    const auto commands_name = program_scenario(3, program.name, commands_scenario(settings));
    // Lives outside the block so that its figures outlast the hub. The hub and console end with
    // the block, and the idle baseline after it then has the hub's cores without the hub on them.
    std::optional<IdleRun> idle;
    {
        auto hub = start_hub(run, run.lab.hub_data, line_prefix(program, 1) + "-idle", program.kind);
        if (!hub) return note_failure(run, idle_name, "start", hub.error());
        auto idled = run_idle(run, *hub, program);
        if (!idled) return note_failure(run, idle_name, idled.error().what, idled.error().error);
        idle = std::move(*idled);
        if (choice.commands || choice.misbehave) {
            const auto ids = pc_ids(1, settings.command_pcs);
            auto commands = run_commands(run, *hub, ids, program);
            // Does not return: the idle figures are already measured and still go into the report
            // below.
            if (!commands) {
                note_failure(run, commands_name, commands.error().what, commands.error().error);
            } else {
                // The baselines run while the hub and its PCs stay up, as the lock did.
                const auto echo = echo_fanout(run, program);
                // Its p50 and p99 are what the targets 1.3 and 1.6 are measured against; the echo
                // serves the rows without a target.
                const auto baseline = protocol_lock_baseline(run, program);
                const auto& clean = commands->clean;
                const std::string acks =
                    std::to_string(clean.acknowledged) + "/" + std::to_string(clean.expected) + " acked";
                if (choice.commands) {
                    const std::string baseline_name = "bare TLS WebSocket server: one command frame to every PC, "
                                                      "its ack and state report read and parsed";
                    // After the baseline's name come the target, its direction, whether it applies
                    // to the ratio, and the note. When the baseline is missing, the ratio and the
                    // verdict print as dashes while the hub's own figure stays.
                    run.report.add({commands_name, "command_result p50", commands->p50, "ms",
                                    baseline ? std::optional(baseline->first) : std::nullopt, baseline_name, 1.3,
                                    Goal::at_most, true, acks});
                    run.report.add({commands_name, "command_result p99", commands->p99, "ms",
                                    baseline ? std::optional(baseline->second) : std::nullopt, baseline_name, 1.6,
                                    Goal::at_most, true, ""});
                    // The old baseline, one frame each way, kept as information.
                    run.report.add({commands_name, "command_result p50 (information)", commands->p50, "ms",
                                    echo ? std::optional(echo->first) : std::nullopt, "echo to every PC",
                                    std::nullopt, Goal::at_most, true, ""});
                    run.report.add({commands_name, "command_result p99 (information)", commands->p99, "ms",
                                    echo ? std::optional(echo->second) : std::nullopt, "echo to every PC",
                                    std::nullopt, Goal::at_most, true, ""});
                }
                // Comes last on this hub: it needs the undisturbed p50 and p99 as its baseline,
                // and what the peers leave behind would otherwise be in those figures.
                if (choice.misbehave) misbehaving(run, *hub, *commands->console, ids, commands->p50, commands->p99);
            }
        }
        // The PCs go before the hub, so that they do not see it disappear and start to reconnect.
        idle->fleet.fleet->stop();
        idle->fleet.fleet.reset();
        hub->stop();
    }
    if (!choice.idle) return;
    const std::string memory_baseline = "bare TLS WebSocket server holding the same PCs, above its empty self";
    auto baseline = run_idle_baseline(run, program);
    // The hub's figures are worth keeping without a baseline. The rows are added with the reason
    // as their note, and met() gives no verdict, as their targets are on the ratio.
    if (!baseline) {
        std::cout << "failed: idle baseline: " << baseline.error().error.full_text() << std::endl;
        const std::string why = "baseline did not run: " + baseline.error().error.full_text();
        run.report.add({idle_name, "hub memory per PC above the empty hub", idle->per_pc_kb, "KB", std::nullopt,
                        memory_baseline, 1.3, Goal::at_most, true, why});
        run.report.add({idle_name, "hub CPU while idle", idle->cpu, "% core", std::nullopt, "", 1.2, Goal::at_most, true,
                        why});
        return;
    }
    // The target is on the ratio, which hides the size of both figures, so the note carries the
    // absolute numbers.
    run.report.add({idle_name, "hub memory per PC above the empty hub", idle->per_pc_kb, "KB", baseline->per_pc_kb,
                    memory_baseline, 1.3, Goal::at_most, true,
                    "absolute: hub " + figure_text(idle->per_pc_kb) + " KB a PC, its RSS " +
                        figure_text(static_cast<double>(idle->rss_kib) / 1024.0) + " MiB; baseline " +
                        figure_text(baseline->per_pc_kb) + " KB a PC, its RSS " +
                        figure_text(static_cast<double>(baseline->rss_kib) / 1024.0) + " MiB"});
    // The note gives the reports on both sides, since the CPU figures compare fairly only when the
    // two servers had about the same number to handle.
    run.report.add({idle_name, "hub CPU while idle", idle->cpu, "% core", baseline->cpu,
                    "bare TLS WebSocket server reading and parsing each state report", 1.2, Goal::at_most, true,
                    "state reports in the window: hub " + std::to_string(idle->reports) + " sent to it, baseline " +
                        std::to_string(baseline->parsed) + " parsed of " + std::to_string(baseline->sent) + " sent"});
}

void reconnect_storm(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const std::string scenario = program_scenario(2, program.name, "storm of " + std::to_string(settings.pcs) + " PCs");
    const auto prefix = line_prefix(program, 2);
    auto hub = start_hub(run, run.lab.hub_data, prefix + "-storm", program.kind);
    if (!hub) return note_failure(run, scenario, "start", hub.error());
    // Signs in before the fleet starts, so that the console is there when the first PC comes
    // online and its login is not part of the storm.
    auto console = signed_in_console(*hub);
    if (!console) return note_failure(run, scenario, "console", console.error());
    auto options = fleet_options(run, *hub, settings.pcs, 1);
    options.max_handshakes = 64;  // the listener's own limit of handshakes at once
    // Reading 2,000 keys and certificates is the driver's work, not the
    // storm's: the clock starts when the PCs start connecting.
    auto fleet = make_fleet(options);
    if (!fleet) return note_failure(run, scenario, "fleet", fleet.error());
    mark_window("s2 hub storm", program, true, hub->pid());
    const auto started = Clock::now();
    fleet->fleet->start();
    // A set, because a PC can be reported more than once: by several device events, or by a device
    // event and a later snapshot.
    std::set<std::string> online;
    const auto deadline = started + 120s;
    Clock::time_point last = started;
    while (online.size() < settings.pcs) {
        auto event = (*console)->receive(deadline);
        // Ends the wait on the deadline or on a lost connection. The scenario still reports what
        // it has, and the note's count tells how many PCs were seen.
        if (!event) break;
        const auto type = event->value("type", "");
        // Both kinds of message feed the set: a device event carries one PC, a snapshot carries
        // them all. A console that fell behind gets a snapshot, and without it the PCs reported
        // there would be missed.
        auto take = [&](const nlohmann::json& device) {
            if (device.value("presence", "") == "online") online.insert(device.value("id", ""));
        };
        if (type == "device") take((*event)["device"]);
        if (type == "snapshot") {
            for (const auto& device : (*event)["devices"]) take(device);
        }
        // Moves with each message, so it ends at the one that completed the set. After a timeout
        // it is the time of the last message received, not the deadline.
        last = Clock::now();
    }
    mark_window("s2 hub storm", program, false, hub->pid());
    const double storm_ms = ms_of(last - started);
    const auto failures = fleet->events->count("connect_failed");
    run.report.line(prefix + "_online_seen", static_cast<double>(online.size()), "PCs");
    run.report.line(prefix + "_all_online", storm_ms, "ms");
    run.report.line(prefix + "_connect_retries", static_cast<double>(failures), "connections");
    // The fleet and the hub are gone before the baseline connects, so the two do not share the
    // cores.
    fleet->fleet->stop();
    fleet->fleet.reset();
    hub->stop();

    std::optional<double> baseline_ms;
    {
        mark_window("s2 baseline connect", program, true, ::getpid());
        auto baseline = echo_baseline(run, settings.pcs, 64);
        mark_window("s2 baseline connect", program, false, ::getpid());
        if (baseline) {
            // Taken from the clients' own clock. The window around the call is wider, as it also
            // covers starting the server and reading the credentials.
            baseline_ms = ms_of(baseline->clients->connect_time());
            run.report.line(prefix + "_echo_connect_all", *baseline_ms, "ms");
        } else {
            std::cout << "failed: echo baseline: " << baseline.error().full_text() << std::endl;
        }
    }
    const std::string note = std::to_string(online.size()) + " seen online, " + std::to_string(failures) +
                             " connection retries";
    run.report.add({scenario, "all seen online by a console", storm_ms, "ms", baseline_ms, "TLS+WS connect to echo",
                    1.1, Goal::at_most, true, note});
}

void wrong_pins(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const std::string scenario = program_scenario(5, program.name, std::to_string(settings.wrong_pins) + " wrong PINs");
    const auto prefix = line_prefix(program, 5);
    // A copy of the lab: every run adds to the audit trail the requests read,
    // and a trail grown over earlier runs would move the quiet figure.
    const auto data = settings.work_dir / (prefix + "-pins-data");
    std::error_code copied;
    // Clears what an earlier run left, as the audit trail in it would be the grown one. fs::copy
    // sets the same error code again, so the check below is about the copy.
    fs::remove_all(data, copied);
    fs::copy(run.lab.hub_data, data, fs::copy_options::recursive, copied);
    if (copied) return note_failure(run, scenario, "copy", kiv::Error("could not copy the lab: " + copied.message()));
    // The driver's heap as the earlier scenarios left it (their fleets freed
    // into its arenas) made a new thread's first allocations take up to 80 ms
    // of the driver's CPU, inside the timed request, before the request was
    // even sent: give that memory back first.
    ::malloc_trim(0);
    auto hub = start_hub(run, data, prefix + "-pins", program.kind);
    if (!hub) return note_failure(run, scenario, "start", hub.error());
    auto console = signed_in_console(*hub);
    if (!console) return note_failure(run, scenario, "console", console.error());
    // Sends one request at a time and times it up to its own answer. The quiet run, the warm-up
    // and the burst use this same function, so that the burst is the only difference between their
    // figures.
    auto ask = [&](unsigned count, const std::string& tag) -> Result<std::vector<double>> {
        std::vector<double> ms;
        for (unsigned i = 0; i < count; ++i) {
            const auto request_id = tag + std::to_string(i);
            const auto sent_at = Clock::now();
            const nlohmann::json request{{"type", "audit"}, {"request_id", request_id}, {"limit", 20}, {"offset", 0}};
            if (auto sent = (*console)->send(request, sent_at + 5s); !sent) return fail(sent.error());
            for (;;) {
                auto event = (*console)->receive_type("audit", sent_at + 10s);
                if (!event) return fail(event.error());
                // An answer with another request id is passed over, so a sample cannot end on an
                // answer that belongs to a different request.
                if (event->value("request_id", "") == request_id) break;
            }
            ms.push_back(ms_of(Clock::now() - sent_at));
            // Lies between samples, not inside one: it spaces the requests out without adding to
            // the times.
            std::this_thread::sleep_for(5ms);
        }
        return ms;
    };
    mark_window("s5 baseline quiet requests", program, true, hub->pid());
    // The baseline comes first, on the same hub, data and console, while no wrong PIN has been
    // tried yet. With 200 samples its p99 is the 198th smallest.
    auto quiet = ask(200, "quiet");
    mark_window("s5 baseline quiet requests", program, false, hub->pid());
    if (!quiet) return note_failure(run, scenario, "requests", quiet.error());

    // Ten threads add to these two. `answered` counts attempts that got a verdict from the hub,
    // `refused` those whose call ended in an error.
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> answered{0};
    std::atomic<bool> burst_over{false};
    std::vector<std::thread> burst;
    // Ten consoles, each trying its share of the wrong PINs back to back.
    const unsigned consoles = 10;
    for (unsigned c = 0; c < consoles; ++c) {
        burst.emplace_back([&, c] {
            auto client = ConsoleClient::connect(hub->console_port(), Clock::now() + 10s);
            if (!client) {
                refused += settings.wrong_pins / consoles;
                return;
            }
            // The consoles take the attempts in steps of ten: with 35 wrong PINs, console 4 tries
            // numbers 4, 14, 24 and 34, and console 5 tries 5, 15 and 25. Together they cover each
            // number once.
            for (unsigned i = c; i < settings.wrong_pins; i += consoles) {
                // The names go round three teachers while the PIN differs with each attempt.
                auto result = (*client)->login("Teacher " + std::to_string(i % 3), "wrong-pin-" + std::to_string(i),
                                               Clock::now() + 30s);
                if (result) ++answered;
                else ++refused;
            }
        });
    }
    std::vector<double> loaded;
    // From here until the join, the signed-in console and `loaded` belong to this thread alone, so
    // neither needs a lock; the main thread reads `loaded` after the join.
    std::thread asker([&] {
        // Untimed: this thread's first allocations are the driver's cost, not the hub's.
        if (!ask(1, "warm-")) return;
        unsigned round = 0;
        // The flag is looked at between batches of ten, so the last batch can run on after the
        // burst has ended.
        while (!burst_over) {
            auto some = ask(10, "busy" + std::to_string(round++) + "-");
            // An error ends the asking but keeps the samples so far; the row's note tells how many
            // there were.
            if (!some) break;
            loaded.insert(loaded.end(), some->begin(), some->end());
        }
    });
    mark_window("s5 hub burst", program, true, hub->pid());
    const auto burst_started = Clock::now();
    for (auto& thread : burst) thread.join();
    // Measured before the asker is told to stop, so the rest of its last batch is not counted in
    // the burst's length.
    const double burst_ms = ms_of(Clock::now() - burst_started);
    burst_over = true;
    asker.join();
    mark_window("s5 hub burst", program, false, hub->pid());
    const double quiet99 = percentile(*quiet, 99);
    const double loaded99 = percentile(loaded, 99);
    run.report.line(prefix + "_quiet_request_p50", percentile(*quiet, 50), "ms");
    run.report.line(prefix + "_quiet_request_p99", quiet99, "ms");
    run.report.line(prefix + "_burst_request_p50", percentile(loaded, 50), "ms");
    run.report.line(prefix + "_burst_request_p99", loaded99, "ms");
    run.report.line(prefix + "_burst_requests", static_cast<double>(loaded.size()), "requests");
    run.report.line(prefix + "_wrong_pins_answered", static_cast<double>(answered.load()), "attempts");
    run.report.line(prefix + "_burst_length", burst_ms, "ms");
    // A ratio of p99 under the burst to p99 in quiet, held to at most 2.0: 12 ms against 8 ms
    // gives 1.5 and meets it.
    run.report.add({scenario, "other console's request p99", loaded99, "ms", quiet99, "same requests, no burst", 2.0,
                    Goal::at_most, true,
                    std::to_string(loaded.size()) + " requests during a " + figure_text(burst_ms / 1000) + " s burst, " +
                        std::to_string(answered.load()) + " attempts answered"});
}

void start_up(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const std::string scenario = program_scenario(6, program.name,
                                                  "start with " + std::to_string(settings.stored_devices) + " PCs, " +
                                                      std::to_string(settings.audit_rows) + " audit rows");
    const auto prefix = line_prefix(program, 6);
    std::cout << "making the stored-lab fixture (once)" << std::endl;
    // Kept in the work folder under a fixed name, apart from the lab that the other scenarios use.
    auto stored = stored_lab_fixture(settings.work_dir / "stored-lab", settings.stored_devices, settings.audit_rows);
    if (!stored) return note_failure(run, scenario, "fixture", stored.error());
    // Starts the same program three times on one data folder and returns the middle time:
    // percentile 50 of three values takes rank ceil(1.5) = 2. One slow start therefore does not
    // move the figure.
    auto time_start = [&](const fs::path& data, const std::string& tag) -> Result<double> {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) {
            HubLaunch launch;
            launch.binary = program.kind == HubKind::embedded ? settings.embedded_hub_binary : settings.hub_binary;
            launch.kind = program.kind;
            launch.data_dir = data;
            launch.log_file = settings.work_dir / ("hub-" + prefix + "-" + tag + ".log");
            launch.cpus = settings.hub_cpus;
            auto hub = HubProcess::start(launch);
            if (!hub) return fail(hub.error());
            // Allows 60 s, twice what start_hub does, as this start may have many stored PCs and
            // audit rows to go through.
            if (auto ready = hub->wait_ready(Clock::now() + 60s); !ready) return fail(ready.error());
            // Counted from the time the process was started, as the hub object recorded it, up to
            // the first moment it was found ready.
            runs.push_back(ms_of(Clock::now() - hub->started_at()));
        }
        return percentile(runs, 50);
    };
    mark_window("s6 hub start, stored data", program, true, 0);
    auto large = time_start(stored->hub_data, "stored");
    mark_window("s6 hub start, stored data", program, false, 0);
    if (!large) return note_failure(run, scenario, "start", large.error());
    run.report.line(prefix + "_health_after_start", *large, "ms");
    std::optional<double> empty_ms;
    // The same program on an empty folder is the baseline, so the ratio shows what the stored data
    // adds. If this part fails, the row is still written, without a ratio.
    if (auto empty = empty_hub_data(settings.work_dir / "empty-lab")) {
        mark_window("s6 baseline start, empty data", program, true, 0);
        auto timed = time_start(*empty, "empty");
        mark_window("s6 baseline start, empty data", program, false, 0);
        if (timed) {
            empty_ms = *timed;
            run.report.line(prefix + "_empty_health_after_start", *empty_ms, "ms");
        }
    }
    run.report.add({scenario, "GET /health answered after start", *large, "ms", empty_ms, "empty data folder", 1.2,
                    Goal::at_most, true, "median of 3"});
}

namespace {

// What the consoles' readers saw of the pictures, each as it arrived.
struct Seen {
    // Runs in parallel with `arrivals`: entry k of both is the same picture. The reader adds to
    // both together, and the files written in thumbnails rely on it.
    std::vector<PictureId> pictures;
    std::vector<std::pair<Clock::time_point, std::size_t>> arrivals;  // when, bytes
    // Set when a reader had to stop before the run was over; its console's later pictures are then
    // missing for that reason.
    std::optional<kiv::Error> ended;
    double longest_wait_ms = 0;  // between two pictures inside the window
};

// The measuring window of scenario 4, the hub's or its baseline's alike:
// readers on every console, 2 s to settle, 20 s measured, 3 s for the
// pictures of the window's end still on their way.
struct RelayWindow {
    std::vector<Seen> seen;
    // The window has two pairs of bounds. Wall-clock milliseconds are compared with the time a PC
    // says it took a picture; the steady times below serve arrivals and rates, which a change of
    // the system clock must not bend.
    std::uint64_t window_from = 0;  // ms, wall clock
    std::uint64_t window_to = 0;
    Clock::time_point measured_from;
    Clock::time_point measured_to;
    double cpu_seconds = 0;          // of the server measured, over the window
    std::uint64_t pictures_sent = 0;  // by the PCs, in the window
    std::uint64_t received_bytes = 0;  // by every console, in the window
};

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// `cpu` gives the measured server's CPU seconds so far; none when it is gone.
RelayWindow relay_window(const std::vector<std::unique_ptr<ConsoleClient>>& consoles, sim_agent::EventLog& events,
                         const std::function<std::optional<double>()>& cpu, const std::string& what,
                         const Program& program, pid_t pid) {
    RelayWindow out;
    // Sized before the first reader starts: each reader keeps a reference to its own element, and
    // growing the vector later would move them. With one element per thread no lock is needed.
    out.seen.resize(consoles.size());
    std::atomic<bool> over{false};
    // Each reader waits as long as the run lasts: a deadline ends a
    // console's connection, and with it every later picture.
    const auto readers_deadline = Clock::now() + 120s;
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        readers.emplace_back([&over, &out, i, readers_deadline, client = consoles[i].get()] {
            auto& mine = out.seen[i];
            while (!over) {
                auto picture = client->receive_picture(readers_deadline);
                if (!picture) {
                    // An error once the run is over is the normal end of a reader and is not
                    // recorded.
                    if (!over) mine.ended = picture.error();
                    break;
                }
                // The call can come back without a picture; going round again lets the reader look
                // at the flag.
                if (!*picture) continue;
                mine.arrivals.emplace_back(Clock::now(), (*picture)->bytes);
                mine.pictures.push_back({std::move((*picture)->device_id), (*picture)->taken_at_ms});
            }
        });
    }
    std::this_thread::sleep_for(2s);
    mark_window(what, program, true, pid);
    // The readings at the start and the end follow one another directly, so the count, the two
    // clocks and the CPU describe nearly the same 20 s.
    const auto pictures_before = events.count("thumbnail_sent");
    out.window_from = wall_ms();
    out.measured_from = Clock::now();
    const auto cpu_before = cpu();
    std::this_thread::sleep_for(20s);
    const auto cpu_after = cpu();
    out.measured_to = Clock::now();
    out.window_to = wall_ms();
    out.pictures_sent = events.count("thumbnail_sent") - pictures_before;
    mark_window(what, program, false, pid);
    // If either reading failed, the CPU figure stays 0, as one reading alone says nothing about
    // the window.
    if (cpu_before && cpu_after) out.cpu_seconds = *cpu_after - *cpu_before;
    // Pictures taken at the window's end are still on their way.
    std::this_thread::sleep_for(3s);
    // The fleet must keep sending until this function returns: a reader looks at the flag only
    // after its receive call comes back, and with no more messages it would wait for its deadline.
    over = true;
    // The PCs still send, so every reader wakes soon and sees the end.
    for (auto& reader : readers) reader.join();
    for (auto& mine : out.seen) {
        std::optional<Clock::time_point> previous;
        for (const auto& arrival : mine.arrivals) {
            // Arrivals from settling in and from the 3 s at the end are left out. `previous` is
            // set only inside the window, so the longest wait is between two pictures in it and
            // does not include the time before the first.
            if (arrival.first < out.measured_from || arrival.first > out.measured_to) continue;
            out.received_bytes += arrival.second;
            if (previous) mine.longest_wait_ms = std::max(mine.longest_wait_ms, ms_of(arrival.first - *previous));
            previous = arrival.first;
        }
    }
    return out;
}

// The hub keeps at most 500 watched PCs per console; with more PCs the
// consoles take the groups of 500 in turn, so every PC is watched.
std::vector<std::vector<std::string>> watch_groups(unsigned pcs) {
    const auto ids = pc_ids(1, pcs);
    std::vector<std::vector<std::string>> groups;
    // 1,200 PCs give groups of 500, 500 and 200, and console i takes group i modulo 3. Zero PCs
    // give no group at all, which the caller has to catch before it divides by the number of
    // groups.
    for (std::size_t at = 0; at < ids.size(); at += watch_limit) {
        groups.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + watch_limit)));
    }
    return groups;
}

sim_agent::SimOptions picture_fleet_options(const LoadRun& run, std::uint16_t agent_port) {
    auto options = fleet_options(run, agent_port, run.settings.thumb_pcs, 1);
    // 30,720 bytes a picture. The throughput offered to the consoles is worked out in thumbnails
    // with the same 30 * 1024, so the two have to change together.
    options.picture_bytes = 30 * 1024;
    options.thumb_every_ms = 1000;  // one a second whatever the hub asks
    return options;
}

struct RelayBaseline {
    double cpu_ms_per_mb = 0;
    double mb_s = 0;
    std::uint64_t received = 0;  // pictures, by every console in the window
    std::uint64_t dropped = 0;   // pictures a console was too far behind for
};

// The same 30 KB pictures from the same PCs to the same number of readers
// (the driver's consoles watching the same groups), through the bare server
// that only passes them on; its own threads' CPU per MB the readers got.
Result<RelayBaseline> relay_baseline(LoadRun& run, const Program& program,
                                     const std::vector<std::vector<std::string>>& groups) {
    const auto& settings = run.settings;
    const auto prefix = line_prefix(program, 4);
    auto tls = baseline_tls(run.lab.hub_data);
    if (!tls) return fail(tls.error());
    auto server = AgentBaseline::start(*tls, 4, settings.hub_cpus);
    if (!server) return fail(server.error());
    std::vector<std::unique_ptr<ConsoleClient>> consoles;
    // Connected and watching before the fleet starts, as on the hub, so that no picture comes
    // before there is a reader for it. No login here: the bare server is sent the watch message
    // directly.
    for (unsigned i = 0; i < settings.thumb_consoles; ++i) {
        auto console = ConsoleClient::connect((*server)->console_port(), Clock::now() + 10s);
        if (!console) return fail(console.error());
        const nlohmann::json watch{{"type", "watch"}, {"devices", groups[i % groups.size()]}};
        if (auto sent = (*console)->send(watch, Clock::now() + 5s); !sent) return fail(sent.error());
        consoles.push_back(std::move(*console));
    }
    auto fleet = start_fleet(picture_fleet_options(run, (*server)->agent_port()));
    if (!fleet) return fail(fleet.error());
    if (!fleet->events->wait_for_count("connected", settings.thumb_pcs, Clock::now() + 300s)) {
        return fail("not every PC connected to the baseline");
    }
    AgentBaseline& measured = **server;
    // The server's counter runs from its start. The difference spans the whole relay_window call,
    // so it includes the 2 s before the measured window and the 3 s after it.
    const auto dropped_before = measured.dropped_pictures();
    const auto window = relay_window(consoles, *fleet->events, [&measured] { return measured.cpu_seconds(); },
                                     "s4 baseline relay", program, ::getpid());
    const auto dropped = measured.dropped_pictures() - dropped_before;
    fleet->fleet->stop();
    RelayBaseline out;
    auto per_mb = cpu_ms_per_mb(window.cpu_seconds, window.received_bytes);
    // Without a byte received there is nothing to divide by, and a baseline of 0 would only hide
    // that the relay did not work.
    if (!per_mb) return fail("the baseline's consoles received no pictures");
    out.cpu_ms_per_mb = *per_mb;
    // Bytes over the steady-clock length of the window, in units of 1,000,000 bytes: 60,000,000
    // bytes in 20 s are 3 MB/s.
    out.mb_s = static_cast<double>(window.received_bytes) /
               std::chrono::duration<double>(window.measured_to - window.measured_from).count() / 1e6;
    for (const auto& mine : window.seen) {
        for (const auto& arrival : mine.arrivals) {
            // Counted again here because `arrivals` also holds the pictures from before and after
            // the window, which the byte total leaves out.
            if (arrival.first >= window.measured_from && arrival.first <= window.measured_to) ++out.received;
        }
    }
    out.dropped = dropped;
    run.report.line(prefix + "_baseline_cpu", window.cpu_seconds, "s");
    run.report.line(prefix + "_baseline_relayed", static_cast<double>(window.received_bytes), "bytes");
    run.report.line(prefix + "_baseline_cpu_per_mb", out.cpu_ms_per_mb, "ms/MB");
    run.report.line(prefix + "_baseline_throughput", out.mb_s, "MB/s");
    run.report.line(prefix + "_baseline_pictures_received", static_cast<double>(out.received), "pictures");
    run.report.line(prefix + "_baseline_dropped", static_cast<double>(out.dropped), "pictures");
    return out;
}

}  // namespace

void thumbnails(LoadRun& run, const Program& program) {
    const auto& settings = run.settings;
    const std::string scenario =
        program_scenario(4, program.name,
                         std::to_string(settings.thumb_pcs) + " PCs × 30 KB/s, " +
                             std::to_string(settings.thumb_consoles) + " consoles");
    const auto prefix = line_prefix(program, 4);
    const auto groups = watch_groups(settings.thumb_pcs);
    // Also guards the `i % groups.size()` below, which would divide by zero.
    if (groups.empty()) return note_failure(run, scenario, "watch", kiv::Error("no PCs to watch"));
    // Declared outside the block: the hub, fleet and consoles are gone before the counting starts,
    // which then does not compete with them and can take its time.
    RelayWindow window;
    // Entry i belongs to console i, in step with window.seen, text_events and text_bytes. Each is
    // filled in the order the consoles were opened.
    std::vector<std::set<std::string>> watched;
    std::vector<std::uint64_t> text_events;
    std::vector<std::uint64_t> text_bytes;
    const auto sent_file = settings.work_dir / (prefix + "-thumbnails-sent.jsonl");
    {
        auto hub = start_hub(run, run.lab.hub_data, prefix + "-thumbnails", program.kind);
        if (!hub) return note_failure(run, scenario, "start", hub.error());
        std::vector<std::unique_ptr<ConsoleClient>> consoles;
        for (unsigned i = 0; i < settings.thumb_consoles; ++i) {
            auto console = signed_in_console(*hub);
            if (!console) return note_failure(run, scenario, "console", console.error());
            const auto& group = groups[i % groups.size()];
            const nlohmann::json watch{{"type", "watch"}, {"devices", group}};
            if (auto sent = (*console)->send(watch, Clock::now() + 5s); !sent)
                return note_failure(run, scenario, "watch", sent.error());
            consoles.push_back(std::move(*console));
            watched.emplace_back(group.begin(), group.end());
        }
        // Every picture sent is written down with its PC and time taken.
        auto fleet = start_fleet(picture_fleet_options(run, hub->agent_port()), sent_file);
        if (!fleet) return note_failure(run, scenario, "fleet", fleet.error());
        if (!fleet->events->wait_for_count("connected", settings.thumb_pcs, Clock::now() + 300s)) {
            return note_failure(run, scenario, "connect", kiv::Error("not every PC connected"));
        }
        const pid_t pid = hub->pid();
        window = relay_window(
            consoles, *fleet->events,
            [pid]() -> std::optional<double> {
                // Reads the hub's CPU from /proc. The baseline passes a different function here,
                // as its server shares the driver's process.
                auto sample = sample_process(pid);
                if (!sample) return std::nullopt;
                return sample->cpu_seconds;
            },
            "s4 hub relay", program, pid);
        // Read after relay_window has joined its readers, so nothing else is using the consoles,
        // and before the block destroys them.
        for (const auto& console : consoles) {
            text_events.push_back(console->text_received());
            text_bytes.push_back(console->text_bytes());
        }
        fleet->fleet->stop();
        fleet->fleet.reset();
        hub->stop();
    }

    // The file is read here, after the fleet has stopped, so that pictures sent at the end are in
    // it and no new lines are being added.
    auto sent = read_sent_pictures(sent_file);
    if (!sent) return note_failure(run, scenario, "pictures sent", sent.error());
    const double seconds = std::chrono::duration<double>(window.measured_to - window.measured_from).count();
    std::uint64_t received = 0;
    PictureTally all;
    std::string per_console;
    TallyRules rules;
    rules.from_ms = window.window_from;
    rules.to_ms = window.window_to;
    for (std::size_t i = 0; i < window.seen.size(); ++i) {
        const auto& mine = window.seen[i];
        // Judges a console by its own group and by the pictures' wall-clock times. Everything it
        // received is passed in, also from after the window, as a picture taken at the window's
        // end arrives later.
        const auto tally = tally_pictures(*sent, watched[i], mine.pictures, rules);
        const auto n = std::to_string(i + 1);
        // Kept beside the pictures sent, for a look at what went missing:
        // PC, time taken (ms, wall clock), arrival (us, steady clock).
        {
            // One file per console, replaced in each run. Its first line gives the window, so that
            // the lines below can be placed inside or outside it.
            std::ofstream out(settings.work_dir / (prefix + "-thumbnails-console" + n + ".txt"), std::ios::trunc);
            out << "window " << window.window_from << ' ' << window.window_to << '\n';
            for (std::size_t k = 0; k < mine.pictures.size(); ++k) {
                const auto at = std::chrono::duration_cast<std::chrono::microseconds>(mine.arrivals[k].first.time_since_epoch());
                out << mine.pictures[k].pc << ' ' << mine.pictures[k].taken_at_ms << ' ' << at.count() << '\n';
            }
        }
        const auto name = prefix + "_console" + n;
        run.report.line(name + "_expected", static_cast<double>(tally.expected), "pictures");
        run.report.line(name + "_received", static_cast<double>(tally.received), "pictures");
        run.report.line(name + "_dropped_rate_rule", static_cast<double>(tally.too_soon), "pictures");
        run.report.line(name + "_dropped_lag", static_cast<double>(tally.in_lag_runs), "pictures");
        run.report.line(name + "_lag_runs", static_cast<double>(tally.lag_runs), "runs");
        run.report.line(name + "_lost_unexplained", static_cast<double>(tally.unexplained), "pictures");
        run.report.line(name + "_unexpected", static_cast<double>(tally.unexpected), "pictures");
        run.report.line(name + "_events", static_cast<double>(text_events[i]), "events");
        run.report.line(name + "_event_bytes", static_cast<double>(text_bytes[i]), "bytes");
        run.report.line(name + "_longest_wait", mine.longest_wait_ms, "ms");
        // Tells a console that lost its connection from one that merely missed pictures; the
        // counts alone look alike.
        if (mine.ended) std::cout << "console " << n << " stopped reading: " << mine.ended->full_text() << std::endl;
        // Sums over the consoles, so a picture watched by two of them counts twice: two consoles
        // on the same 100 PCs at one picture a second expect 4,000 in 20 s, not 2,000.
        all.expected += tally.expected;
        all.received += tally.received;
        all.too_soon += tally.too_soon;
        all.in_lag_runs += tally.in_lag_runs;
        all.lag_runs += tally.lag_runs;
        all.unexplained += tally.unexplained;
        all.unexpected += tally.unexpected;
        received += tally.received;
        per_console += (i == 0 ? "" : ", ") + std::to_string(tally.received) + "/" + std::to_string(tally.expected);
    }
    // Based on the bytes that arrived during the window, while the tallies go by the time a
    // picture was taken. The two can differ slightly at the edges.
    const double relay_mb_s = static_cast<double>(window.received_bytes) / seconds / 1e6;
    const auto hub_per_mb = cpu_ms_per_mb(window.cpu_seconds, window.received_bytes);
    run.report.line(prefix + "_pictures_sent_by_pcs", static_cast<double>(window.pictures_sent), "pictures");
    run.report.line(prefix + "_pictures_expected_by_consoles", static_cast<double>(all.expected), "pictures");
    run.report.line(prefix + "_pictures_received_by_consoles", static_cast<double>(all.received), "pictures");
    run.report.line(prefix + "_relay_throughput", relay_mb_s, "MB/s");
    // CPU seconds over wall seconds: 2 s of CPU in a window of 20 s are 10 % of a core. More than
    // 100 is possible with several threads.
    run.report.line(prefix + "_hub_cpu", window.cpu_seconds / seconds * 100.0, "% of a core");
    if (hub_per_mb) run.report.line(prefix + "_hub_cpu_per_mb", *hub_per_mb, "ms/MB");
    // What the PCs offered to the consoles; the relay cannot pass more.
    const double offered_mb_s = static_cast<double>(all.expected) * 30 * 1024 /
                                (static_cast<double>(window.window_to - window.window_from) / 1000.0) / 1e6;
    run.report.line(prefix + "_offered_to_consoles", offered_mb_s, "MB/s");

    std::optional<RelayBaseline> baseline;
    // Runs after the hub has stopped, with the same groups. A failure is printed and leaves the
    // rows below without a ratio.
    if (auto measured = relay_baseline(run, program, groups)) baseline = *measured;
    else std::cout << "failed: relay baseline: " << measured.error().full_text() << std::endl;

    const std::string watching = std::to_string(watched.empty() ? 0 : watched.front().size()) + " PCs watched by each";
    const std::string note = "received/expected per console " + per_console + "; dropped by the rate rule " +
                             std::to_string(all.too_soon) + ", by falling behind " + std::to_string(all.in_lag_runs) +
                             " in " + std::to_string(all.lag_runs) + " runs; " + std::to_string(all.unexpected) +
                             " unexpected; " + watching;
    // The target is an absolute 0, so a single loss that neither rule explains turns the verdict
    // to no. Pictures dropped by the rate rule or by falling behind are in the note instead.
    run.report.add({scenario, "pictures lost outside the queue rules", static_cast<double>(all.unexplained), "pictures",
                    std::nullopt, "", 0.0, Goal::at_most, false, note});
    const std::string relay_name = "bare server passing each picture to its watching consoles";
    // cpu_ms_per_mb gave nothing because no bytes arrived in the window; a failure row then takes
    // the place of the CPU row.
    if (!hub_per_mb) {
        note_failure(run, scenario, "hub CPU per relayed MB", kiv::Error("the consoles received no pictures"));
    } else {
        std::string per_mb_note = figure_text(window.cpu_seconds / seconds * 100.0) + " % core for " +
                                  figure_text(relay_mb_s) + " MB/s";
        if (baseline) {
            per_mb_note += "; baseline " + figure_text(baseline->mb_s) + " MB/s, " +
                           std::to_string(baseline->received) + " pictures, " + std::to_string(baseline->dropped) +
                           " dropped behind";
        } else {
            per_mb_note += "; baseline did not run";
        }
        // CPU per megabyte rather than plain CPU, so that the ratio holds even if the two servers
        // passed on different amounts.
        run.report.add({scenario, "hub CPU per relayed MB", *hub_per_mb, "ms/MB",
                        baseline ? std::optional(baseline->cpu_ms_per_mb) : std::nullopt, relay_name, 1.5,
                        Goal::at_most, true, per_mb_note});
    }
    // Information: the rate the consoles got, beside the baseline's with
    // the same PCs and readers (both are bound by what the PCs offer).
    run.report.add({scenario, "relay throughput to consoles", relay_mb_s, "MB/s",
                    baseline ? std::optional(baseline->mb_s) : std::nullopt, relay_name, std::nullopt, Goal::at_least,
                    true,
                    std::to_string(received) + " pictures of " + std::to_string(all.expected) + " expected, " +
                        figure_text(offered_mb_s) + " MB/s offered"});
}

// ---- scenario 8: sharing ----

namespace {

namespace asio = boost::asio;

constexpr unsigned share_pcs = 40;
// 200 × 1024 × 1024 bytes, exactly 800 pieces of 262,144. The rates divide by 1,000,000, so one
// copy counts as 209.7 MB in them.
constexpr std::uint64_t share_bytes = 209'715'200;
constexpr std::size_t upload_piece = 262'144;

std::uint64_t vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The number follows the label and some white space, which stoull skips, and it stops at the
    // unit. The result is 0 when the process has gone or the line is not there; callers subtract
    // with std::min, so a 0 gives no growth rather than a wrapped number.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

// The console's upload frames of one file: 0x55, version 1, the share id,
// the file index, then up to 262,144 bytes; sent one after the other.
Result<Clock::duration> upload_frames(ConsoleClient& console, const std::vector<std::uint8_t>& share_id,
                                      std::uint64_t bytes) {
    // One buffer serves all frames, since the payload is the same byte throughout. upload_sha256
    // hashes that same filler, so the two have to change together.
    std::vector<std::uint8_t> frame(20 + upload_piece, 0x5a);
    frame[0] = 0x55;
    frame[1] = 1;
    // share_id must have 16 bytes: they fill positions 2 to 17, right up to the file index at 18
    // and 19.
    std::copy(share_id.begin(), share_id.end(), frame.begin() + 2);
    frame[18] = 0;
    frame[19] = 0;
    const auto started = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes;) {
        // The last piece may be short: 300,000 bytes go out as 262,144 and 37,856, with the
        // 20-byte header in front of each.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(upload_piece, bytes - sent));
        if (auto written = console.send_binary(std::span(frame.data(), 20 + n), Clock::now() + 60s); !written)
            return fail(written.error());
        sent += n;
    }
    // Time until the last frame was handed to the connection, not until it was stored. Both
    // callers wait for the receiver's word and take their own times.
    return Clock::now() - started;
}

// Share views of one share until one fits.
Result<nlohmann::json> share_view_until(ConsoleClient& console, const std::string& id,
                                        const std::function<bool(const nlohmann::json&)>& fits, Deadline deadline) {
    for (;;) {
        auto event = console.receive_type("share", deadline);
        if (!event) return fail(event.error());
        // Views of other shares, and ones that do not fit yet, are read and dropped, so they are
        // gone for later calls. Waiting for the upload has to come before waiting for the
        // deliveries.
        const auto& view = (*event)["share"];
        if (view["id"] == id && fits(view)) return view;
    }
}

// The same bytes from the bench's bare TLS WebSocket server to the same PCs,
// `at_once` at a time, each received and hashed as a simulated PC does.
Result<double> source_baseline_mb_s(const LoadRun& run, unsigned count, unsigned at_once, std::uint64_t bytes) {
    auto tls = baseline_tls(run.lab.hub_data);
    if (!tls) return fail(tls.error());
    auto server = EchoServer::start(*tls, 4, run.settings.hub_cpus, bytes);
    if (!server) return fail(server.error());
    auto pcs = credentials(run, 1, count);
    if (!pcs) return fail(pcs.error());
    // Filled before a coroutine runs and only read afterwards, so the four threads can use it
    // without a lock.
    std::vector<security::TlsConfig> configs;
    for (const auto& pc : *pcs) {
        auto config = sim_agent::pc_tls_config(pc);
        if (!config) return fail(config.error());
        configs.push_back(std::move(*config));
    }
    asio::io_context io;
    // A shared ticket counter: each of the `at_once` workers takes the next PC when its download
    // ends. With 40 PCs and 8 workers, 8 downloads run at a time, each PC comes once, and the
    // counter stops at 48.
    std::atomic<unsigned> next{0};
    std::atomic<unsigned> whole{0};
    const std::vector<protocol::SharedFile> offered{{"bench.bin", bytes, ""}};
    const std::string id(32, 'b');
    const auto port = (*server)->port();
    for (unsigned w = 0; w < at_once; ++w) {
        // The captures refer to locals of this function, which is why it joins the threads before
        // returning, on the failing path as well.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (unsigned i; (i = next++) < count;) {
                // Four threads run the io_context, so a socket gets a strand of its own to keep
                // its handlers from running at the same time.
                auto socket = std::make_shared<sim_agent::HubSocket>(asio::make_strand(io), *configs[i]);
                sim_agent::ReceivedFiles files(offered, std::nullopt);
                sim_agent::ShareRequest request{"127.0.0.1", port, id, std::nullopt, std::nullopt, 0ms};
                co_await sim_agent::download_share(socket, request, files, nullptr, {});
                if (files.complete()) ++whole;
            }
        }, asio::detached);
    }
    // The workers are queued but cannot start before io.run(), so the time covers the downloads
    // from their first connection on and none of the loading above.
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The rate below assumes that each PC got all the bytes. A download that broke off is not
    // repeated, so it makes the whole figure invalid.
    if (whole != count) return fail("the bare server's downloads did not all arrive whole");
    // 40 copies of 209,715,200 bytes are 8,388.6 MB; done in 10 s that is 838.9 MB/s.
    return static_cast<double>(count) * static_cast<double>(bytes) / 1e6 / seconds;
}

// SHA-256 in hex of what upload_frames sends of `bytes`: the filler byte.
std::string upload_sha256(std::uint64_t bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Hashed piece by piece, so the upload does not have to be in memory at once. Where the pieces
    // are cut makes no difference to the digest.
    const std::vector<std::uint8_t> piece(upload_piece, 0x5a);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return {};
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(upload_piece, bytes - done));
        EVP_DigestUpdate(hash.get(), piece.data(), n);
        done += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &size) != 1) return {};
    return kiv::to_hex(std::span<const std::uint8_t>(digest, size));
}

// The same upload frames from one console to the bench's bare WebSocket
// sink: read and dropped, or with `store` written to a file in the work
// folder (on the hub data's disk) and hashed, synced once at the end or
// after every piece. Until the sink has it all (stored: written, hashed,
// synced, the hash checked).
Result<double> sink_baseline_mb_s(const LoadRun& run, std::uint64_t bytes, std::optional<bool> sync_each_piece) {
    std::optional<SinkStore> store;
    // The optional carries three modes: none for a sink that only reads, false for storing with
    // one sync at the end, true for a sync after each piece.
    if (sync_each_piece) store = SinkStore{run.settings.work_dir / "sink-upload.bin", bytes, *sync_each_piece};
    auto sink = SinkServer::start(run.settings.hub_cpus, store);
    if (!sink) return fail(sink.error());
    auto console = ConsoleClient::connect((*sink)->port(), Clock::now() + 10s);
    if (!console) return fail(console.error());
    const std::vector<std::uint8_t> id(16, 0xb1);
    // Rounded up, as a short last piece is a frame too. The sink's byte count includes the
    // headers: 209,715,200 bytes make 800 frames and so 16,000 bytes more.
    const std::uint64_t frames = (bytes + upload_piece - 1) / upload_piece;
    const auto started = Clock::now();
    auto sent = upload_frames(**console, id, bytes);
    if (!sent) return fail(sent.error());
    const auto deadline = Clock::now() + 120s;
    auto done = [&] { return store ? (*sink)->stored() : (*sink)->bytes() >= bytes + frames * 20; };
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Taken as soon as the waiting ends, so removing the file and comparing the hash are not
    // timed. Looking once a millisecond adds about that much at most.
    const auto finished = Clock::now();
    if (!done()) return fail("the sink did not get every frame");
    if (store) {
        // Removed before the hash is checked, so that the returns below do not leave a 200 MB file
        // in the work folder.
        std::error_code ignored;
        fs::remove(store->file, ignored);
        auto digest = (*sink)->sha256();
        if (!digest) return fail(digest.error());
        // A sink that stored something else would make its speed meaningless as a baseline, so a
        // mismatch drops the figure.
        if (*digest != upload_sha256(bytes)) return fail("the sink's SHA-256 is not the upload's");
    }
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(finished - started).count();
}

}  // namespace

void sharing(LoadRun& run) {
    const std::string scenario = "8 " + std::to_string(share_pcs) + " PCs fetch one 200 MB share";
    const std::string upload_scenario = "8 200 MB upload from one console";
    // The fixture must hold the PCs that the share is offered to; otherwise loading their
    // credentials would fail later with a less clear message.
    if (run.lab.pcs < share_pcs) {
        note_failure(run, scenario, "download throughput", kiv::Error("the lab fixture has fewer than 40 PCs"));
        return;
    }
    auto hub = start_hub(run, run.lab.hub_data, "sharing");
    if (!hub) return note_failure(run, scenario, "download throughput", hub.error());
    auto options = fleet_options(run, *hub, share_pcs, 1);
    options.features = {"files"};
    auto fleet = start_fleet(options);
    if (!fleet) return note_failure(run, scenario, "download throughput", fleet.error());
    if (!fleet->events->wait_for_count("connected", share_pcs, Clock::now() + 60s))
        return note_failure(run, scenario, "download throughput", kiv::Error("the PCs did not all connect"));
    auto console = signed_in_console(*hub);
    if (!console) return note_failure(run, scenario, "download throughput", console.error());

    // Peak resident memory over the run, sampled, beside VmHWM (which
    // may already hold a higher peak from the hub's start).
    const std::uint64_t hwm_before = vm_hwm_kib(hub->pid());
    std::uint64_t rss_before = 0;
    if (auto sample = sample_process(hub->pid())) rss_before = sample->rss_kib;
    std::atomic<bool> sampling{true};
    // Starts at the value before the share, so the growth cannot come out below zero. Both atomics
    // are declared before the sampler, whose destructor joins it first; its references therefore
    // stay valid on the early returns.
    std::atomic<std::uint64_t> rss_peak{rss_before};
    // Stops on a failed step's early return too, when the jthread asks.
    std::jthread sampler([&, pid = hub->pid()](std::stop_token stop) {
        while (sampling && !stop.stop_requested()) {
            // Only this thread writes the peak, so comparing and then storing needs no exchange. A
            // sample that fails is skipped, and the loop goes on until it is told to stop.
            if (auto sample = sample_process(pid); sample && sample->rss_kib > rss_peak) rss_peak = sample->rss_kib;
            std::this_thread::sleep_for(20ms);
        }
    });
    // A new id for each run. The upload frames carry its 16 bytes, while the JSON messages carry
    // the same id as 32 hex digits, which share_view_until compares.
    const auto id_bytes = security::random_bytes<16>();
    const std::vector<std::uint8_t> id(id_bytes.begin(), id_bytes.end());
    const std::string id_text = kiv::to_hex(std::span<const std::uint8_t>(id));
    nlohmann::json offer{{"type", "share_files"}, {"request_id", "bench-share"}, {"share_id", id_text},
                         {"targets", pc_ids(1, share_pcs)},
                         {"files", nlohmann::json::array({{{"name", "bench.bin"}, {"size", share_bytes}}})}};
    // The upload is timed from the offer to the hub's word that it has everything, so the offer's
    // own round trip is included.
    const auto offered_at = Clock::now();
    if (auto sent = (*console)->send(offer, Clock::now() + 10s); !sent)
        return note_failure(run, scenario, "download throughput", sent.error());
    auto done = (*console)->receive_type("done", Clock::now() + 10s);
    // The frames refer to the share by its id, so the hub has to have accepted the offer before
    // the first one is sent.
    if (!done || (*done)["ok"] != true)
        return note_failure(run, scenario, "download throughput",
                            kiv::Error(done ? "the offer was refused: " + (*done).dump() : done.error().full_text()));
    auto uploaded = upload_frames(**console, id, share_bytes);
    if (!uploaded) return note_failure(run, upload_scenario, "upload throughput", uploaded.error());
    auto complete = share_view_until(**console, id_text, [](const auto& v) { return v["uploaded"] == true; },
                                     Clock::now() + 120s);
    if (!complete) return note_failure(run, upload_scenario, "upload throughput", complete.error());
    // Ends the upload time and starts the download time, so the two figures do not overlap.
    const auto uploaded_at = Clock::now();
    auto settled = share_view_until(**console, id_text, [](const auto& v) { return v["done"] == true; },
                                    Clock::now() + 600s);
    if (!settled) return note_failure(run, scenario, "download throughput", settled.error());
    const auto settled_at = Clock::now();
    const std::uint64_t hwm_after = vm_hwm_kib(hub->pid());
    // The sampler ends before the hub does, and VmHWM is read before that too, because both need
    // the hub's entry in /proc.
    sampling = false;
    sampler.join();
    unsigned delivered = 0;
    // Counts only targets that got the share. One that failed adds no bytes, though the time still
    // runs until the whole share was done.
    for (const auto& target : (*settled)["targets"]) delivered += target["status"] == "delivered" ? 1 : 0;
    fleet->fleet->stop();
    fleet->fleet->wait_until_ended(Clock::now() + 20s);
    hub->stop();

    const double upload_mb_s =
        static_cast<double>(share_bytes) / 1e6 / std::chrono::duration<double>(uploaded_at - offered_at).count();
    const double download_mb_s = static_cast<double>(delivered) * static_cast<double>(share_bytes) / 1e6 /
                                 std::chrono::duration<double>(settled_at - uploaded_at).count();
    // Both values are unsigned; taking the smaller one away makes the result 0 at worst instead of
    // wrapping.
    const double growth_mb = static_cast<double>(rss_peak - std::min<std::uint64_t>(rss_peak, rss_before)) / 1024.0;
    const double hwm_growth_mb = static_cast<double>(hwm_after - std::min(hwm_after, hwm_before)) / 1024.0;
    run.report.line("s8_download_aggregate", download_mb_s, "MB/s");
    run.report.line("s8_upload", upload_mb_s, "MB/s");
    run.report.line("s8_hub_rss_peak_growth", growth_mb, "MB");
    run.report.line("s8_hub_vmhwm_growth", hwm_growth_mb, "MB");

    std::optional<double> source_mb_s;
    // Eight at a time, to match the way the row describes the hub's own downloads. It runs after
    // the hub has stopped.
    if (auto measured = source_baseline_mb_s(run, share_pcs, 8, share_bytes)) {
        source_mb_s = *measured;
        run.report.line("s8_bare_server_aggregate", *measured, "MB/s");
    } else {
        std::cout << "failed: bare server baseline: " << measured.error().full_text() << std::endl;
    }
    // Three sinks: storing with one sync at the end (the target's), storing
    // with a sync per piece (what such syncs cost), and the bare sink of
    // before that only reads (information).
    auto measure_sink = [&](std::optional<bool> sync_each_piece, const std::string& line) -> std::optional<double> {
        auto measured = sink_baseline_mb_s(run, share_bytes, sync_each_piece);
        // A sink that fails is printed and leaves its value out; the other sinks are still
        // measured.
        if (!measured) {
            std::cout << "failed: " << line << ": " << measured.error().full_text() << std::endl;
            return std::nullopt;
        }
        run.report.line(line, *measured, "MB/s");
        return *measured;
    };
    // The storing sink with one sync is the baseline of the upload's target. The two after it are
    // there for comparison and carry no target.
    const auto sink_mb_s = measure_sink(false, "s8_storing_sink");
    const auto piece_synced_mb_s = measure_sink(true, "s8_storing_sink_sync_each_piece");
    const auto bare_sink_mb_s = measure_sink(std::nullopt, "s8_bare_sink");
    if (sink_mb_s && piece_synced_mb_s)
        run.report.line("s8_sync_each_piece_over_once", *piece_synced_mb_s / *sink_mb_s, "×");
    const std::string reached = std::to_string(delivered) + "/" + std::to_string(share_pcs) + " delivered";
    // The direction turns round for a throughput: the hub has to reach at least 0.8 of the bare
    // server's rate, so 700 MB/s against 838.9 gives 0.83 and meets it.
    run.report.add({scenario, "aggregate download, 8 at a time", download_mb_s, "MB/s", source_mb_s,
                    "bare TLS WebSocket server, same bytes, 8 at a time", 0.8, Goal::at_least, true, reached});
    // An absolute limit of 16 MB, far below the 200 MB of the share: a hub that held the whole
    // file in memory would miss it clearly.
    run.report.add({scenario, "hub memory growth (peak RSS)", growth_mb, "MB", std::nullopt, "", 16.0, Goal::at_most,
                    false, "VmHWM grew " + figure_text(hwm_growth_mb) + " MB"});
    run.report.add({upload_scenario, "upload until stored", upload_mb_s, "MB/s", sink_mb_s,
                    "WebSocket sink writing and hashing each piece, one sync at the end", 0.8, Goal::at_least, true,
                    ""});
    // The first figure in this row is a sink's, not the hub's: it shows what syncing each piece
    // costs on this disk. After a failure it is 0, and the note says so.
    run.report.add({upload_scenario, "a sync per piece (information)", piece_synced_mb_s.value_or(0), "MB/s",
                    sink_mb_s, "the same sink, one sync at the end", std::nullopt, Goal::at_least, true,
                    piece_synced_mb_s ? "" : "did not run"});
    run.report.add({upload_scenario, "upload until stored (information)", upload_mb_s, "MB/s", bare_sink_mb_s,
                    "bare WebSocket sink that only reads, same frames", std::nullopt, Goal::at_least, true, ""});
}


// ---- scenario 9: one signed update to 40 PCs ----

namespace {

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An Ed25519 key made for this run only: no private key is ever kept.
Result<EvpKey> make_update_key() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
    // Stays null unless the key was made. On success it belongs to the caller of the keygen, so
    // the returned pointer takes it over with its matching free function.
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        return fail("could not make an Ed25519 key");
    return EvpKey(made, EVP_PKEY_free);
}

Result<std::vector<std::uint8_t>> public_key_of(EVP_PKEY* key) {
    // A raw Ed25519 public key has 32 bytes. The call reads `length` as the room available and
    // writes back the size used, hence the check after it.
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != 32)
        return fail("could not read the Ed25519 public key");
    return raw;
}

Result<std::string> signature_base64(EVP_PKEY* key, const std::string& message) {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null, and it signs the message
    // in one call instead of in updates. The signature has 64 bytes.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return fail("could not sign the manifest");
    return security::encode_base64(signature);
}

// `bytes` of pseudo-random data in the file; their SHA-256 in hex.
Result<std::string> write_update_package(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return fail("could not hash");
    // A fixed seed gives the same package in every run, and so the same size and SHA-256. The key
    // and the signature do change from run to run.
    std::mt19937_64 random(9);
    // 131,072 words of 8 bytes, 1 MiB. The package is made block by block, so a 200 MB file takes
    // 200 rounds and little memory.
    std::vector<std::uint64_t> block(1024 * 1024 / 8);
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        // Hashes the bytes that were just handed to the file, which saves reading the package
        // again.
        EVP_DigestUpdate(hash.get(), block.data(), n);
        written += n;
    }
    // Closed before the check, because the last buffered bytes are written only now and a full
    // disk would show here.
    out.close();
    if (!out) return fail("could not write the update package " + path.string());
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest.data(), &length);
    return kiv::to_hex(std::span<const std::uint8_t>(digest));
}

struct UpdateFolder {
    fs::path folder;
    // Goes both to the hub's command line and into the PCs' options, so both sides check the
    // manifest against the same key.
    std::vector<std::uint8_t> public_key;
};

// An updates folder holding one package of `bytes`, its manifest and the
// manifest's signature by a key made now.
Result<UpdateFolder> make_update_folder(const fs::path& folder, std::uint64_t bytes) {
    std::error_code ignored;
    // Removes what an earlier run left, so the folder holds one package and a signature that fits
    // this run's key.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    const std::string file = "talvek-kiv-agent-9.9-x86_64.pkg.tar.zst";
    auto sha256 = write_update_package(folder / file, bytes);
    if (!sha256) return fail(sha256.error());
    auto key = make_update_key();
    if (!key) return fail(key.error());
    auto public_key = public_key_of(key->get());
    if (!public_key) return fail(public_key.error());
    // The signature covers these exact bytes, so the dumped text is kept and the same string is
    // signed and then written. Dumping it a second time elsewhere would risk a difference.
    const std::string manifest = nlohmann::json{{"name", "talvek-kiv-agent"}, {"version", "9.9"},
                                                {"arch", "x86_64"}, {"file", file},
                                                {"size", bytes}, {"sha256", *sha256}}
                                     .dump();
    auto signature = signature_base64(key->get(), manifest);
    if (!signature) return fail(signature.error());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // hub is started on the folder.
    std::ofstream(folder / "bench.manifest.json", std::ios::binary) << manifest;
    std::ofstream(folder / "bench.manifest.json.sig", std::ios::binary) << *signature << "\n";
    // Only the public half is handed on; the private key is freed when this function returns.
    return UpdateFolder{folder, std::move(*public_key)};
}

// The PCs' update_downloaded lines that say ok.
unsigned whole_downloads(const fs::path& events_file) {
    std::ifstream in(events_file);
    unsigned whole = 0;
    for (std::string line; std::getline(in, line);) {
        // The test for an object also catches a line that could not be parsed. `ok` has to be
        // true, since a download that ended badly is logged under the same event name.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "update_downloaded" && event.value("ok", false)) ++whole;
    }
    return whole;
}

}  // namespace

void updating(LoadRun& run) {
    const std::string scenario = "9 " + std::to_string(share_pcs) + " PCs fetch one 200 MB update";
    const std::string measure = "aggregate download, 8 at a time";
    // The same 40 PCs and the same number of bytes as in the sharing scenario, so the two can be
    // compared, and the fixture has to hold that many.
    if (run.lab.pcs < share_pcs)
        return note_failure(run, scenario, measure, kiv::Error("the lab fixture has fewer than 40 PCs"));
    // Made before the hub starts, because the folder and the public key are passed on its command
    // line.
    auto updates = make_update_folder(run.settings.work_dir / "updates", share_bytes);
    if (!updates) return note_failure(run, scenario, measure, updates.error());
    auto hub = start_hub(run, run.lab.hub_data, "updating", HubKind::kiv_hub,
                         {"--updates-dir", updates->folder.string(), "--trust-update-key",
                          kiv::to_hex(std::span<const std::uint8_t>(updates->public_key))});
    if (!hub) return note_failure(run, scenario, measure, hub.error());
    auto options = fleet_options(run, *hub, share_pcs, 1);
    // Lower than the 9.9 in the manifest, so that the package counts as newer than what the PCs
    // have.
    options.agent_version = "1.0";
    options.update_keys = {updates->public_key};
    // Written to a file because the event counts do not tell good downloads from bad ones;
    // whole_downloads reads the lines afterwards.
    const auto events_file = run.settings.work_dir / "updating-events.jsonl";
    auto fleet = start_fleet(options, events_file);
    if (!fleet) return note_failure(run, scenario, measure, fleet.error());
    if (!fleet->events->wait_for_count("connected", share_pcs, Clock::now() + 60s))
        return note_failure(run, scenario, measure, kiv::Error("the PCs did not all connect"));
    auto console = signed_in_console(*hub);
    if (!console) return note_failure(run, scenario, measure, console.error());

    const std::uint64_t hwm_before = vm_hwm_kib(hub->pid());
    std::uint64_t rss_before = 0;
    if (auto sample = sample_process(hub->pid())) rss_before = sample->rss_kib;
    std::atomic<bool> sampling{true};
    // Peak and flag come before the sampler for the same reason as in sharing: the thread is
    // joined before they go out of scope.
    std::atomic<std::uint64_t> rss_peak{rss_before};
    // Stops on a failed step's early return too, when the jthread asks.
    std::jthread sampler([&, pid = hub->pid()](std::stop_token stop) {
        while (sampling && !stop.stop_requested()) {
            if (auto sample = sample_process(pid); sample && sample->rss_kib > rss_peak) rss_peak = sample->rss_kib;
            std::this_thread::sleep_for(20ms);
        }
    });
    // Starts before the command is sent, so the time the hub takes to tell the PCs is part of the
    // download figure.
    const auto pushed_at = Clock::now();
    nlohmann::json push{{"type", "update_pcs"}, {"request_id", "bench-update"}, {"targets", pc_ids(1, share_pcs)}};
    if (auto sent = (*console)->send(push, Clock::now() + 10s); !sent)
        return note_failure(run, scenario, measure, sent.error());
    auto result = (*console)->receive_type("command_result", Clock::now() + 60s);
    if (!result) return note_failure(run, scenario, measure, result.error());
    const auto& pushed = (*result)["result"];
    // Requires all 40 PCs to have taken the command; otherwise the wait below would run its full
    // 900 s for downloads that were not begun.
    if (!pushed.is_object() || pushed.value("ok", 0u) != share_pcs)
        return note_failure(run, scenario, measure, kiv::Error("update_pcs did not reach every PC: " + result->dump()));
    // Counts downloads that ended, whether well or badly, so a failed one does not keep the
    // scenario waiting.
    const bool all_ended = fleet->events->wait_for_count("update_downloaded", share_pcs, Clock::now() + 900s);
    const auto ended_at = Clock::now();
    const std::uint64_t hwm_after = vm_hwm_kib(hub->pid());
    sampling = false;
    sampler.join();
    fleet->fleet->stop();
    fleet->fleet->wait_until_ended(Clock::now() + 20s);
    hub->stop();
    std::error_code ignored;
    fs::remove_all(updates->folder, ignored);
    // Checked after the fleet, the hub and the package folder have been dealt with, so the failing
    // path tidies up in the same way.
    if (!all_ended) return note_failure(run, scenario, measure, kiv::Error("the downloads did not all end"));
    const unsigned whole = whole_downloads(events_file);

    // Only whole downloads add bytes, but the time runs until the last one ended: 39 of 40 in 10 s
    // give 817.9 MB/s.
    const double download_mb_s = static_cast<double>(whole) * static_cast<double>(share_bytes) / 1e6 /
                                 std::chrono::duration<double>(ended_at - pushed_at).count();
    const double growth_mb = static_cast<double>(rss_peak - std::min<std::uint64_t>(rss_peak, rss_before)) / 1024.0;
    const double hwm_growth_mb = static_cast<double>(hwm_after - std::min(hwm_after, hwm_before)) / 1024.0;
    run.report.line("s9_download_aggregate", download_mb_s, "MB/s");
    run.report.line("s9_hub_rss_peak_growth", growth_mb, "MB");
    run.report.line("s9_hub_vmhwm_growth", hwm_growth_mb, "MB");
    std::optional<double> source_mb_s;
    // The same function and settings as in the sharing scenario, measured anew, so that the
    // baseline comes from the same stretch of time as this hub's figure.
    if (auto measured = source_baseline_mb_s(run, share_pcs, 8, share_bytes)) {
        source_mb_s = *measured;
        run.report.line("s9_bare_server_aggregate", *measured, "MB/s");
    } else {
        std::cout << "failed: bare server baseline: " << measured.error().full_text() << std::endl;
    }
    const std::string reached = std::to_string(whole) + "/" + std::to_string(share_pcs) + " whole and verified";
    run.report.add({scenario, measure, download_mb_s, "MB/s", source_mb_s,
                    "bare TLS WebSocket server, same bytes, 8 at a time", 0.8, Goal::at_least, true, reached});
    run.report.add({scenario, "hub memory growth (peak RSS)", growth_mb, "MB", std::nullopt, "", 16.0, Goal::at_most,
                    false, "VmHWM grew " + figure_text(hwm_growth_mb) + " MB"});
}

// ---- scenario 10: a lock from 8 consoles, straight over TLS and through the bridge ----

namespace {

// As many consoles as one teacher computer can have through its bridge.
constexpr unsigned bridged_consoles = 8;

// kiv-bench-bridge-relay: the bridge alone in a process, so that its CPU and
// memory read from /proc are its own. It inherits the driver's cores.
class BridgeProcess {
public:
    static Result<BridgeProcess> start(const fs::path& binary, std::uint16_t hub_port, const fs::path& log_file) {
        BridgeProcess bridge;
        // Chosen here and passed to the bridge as an argument, since the driver has to know the
        // port to connect its consoles.
        bridge.port_ = free_loopback_port();
        if (bridge.port_ == 0) return fail("could not find a free loopback port");
        std::vector<std::string> args{binary.string(), "--hub", "127.0.0.1:" + std::to_string(hub_port), "--listen",
                                      std::to_string(bridge.port_)};
        // These pointers lead into the strings of `args`, so that vector must not change before
        // execv. execv also needs the null pointer at the end to know where the list stops.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Close-on-exec applies to this descriptor; the copies that dup2 makes as standard output
        // and error do not inherit the flag, so the bridge keeps just those two.
        const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) return fail("could not open the bridge's log file " + log_file.string());
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(log_fd);
            return fail("could not fork for the bridge");
        }
        if (pid == 0) {
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            ::setenv("KIV_REPORT_URL", "off", 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log_fd);
        // From here on the object owns the process: leaving this function without a ready bridge
        // runs the destructor, which stops it.
        bridge.pid_ = pid;
        // It says "ready" once it probed the hub and listens.
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            // The log is read from its start each time. A line that is still being written does
            // not equal `ready` yet and is found whole on a later pass.
            std::ifstream log(log_file);
            for (std::string line; std::getline(log, line);)
                if (line == "ready") return bridge;
            int status = 0;
            // Does not block. If it returns the pid, the process has ended and been collected, so
            // pid_ is cleared: stop() must not send a signal to a number the system may give to
            // another process.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                bridge.pid_ = -1;
                std::ifstream again(log_file);
                return fail("the bridge exited: " + std::string(std::istreambuf_iterator<char>(again), {}));
            }
            std::this_thread::sleep_for(10ms);
        }
        return fail("the bridge did not get ready in 30 s");
    }
    // The source gives up the pid, or its destructor would stop the process that the new object
    // now owns.
    BridgeProcess(BridgeProcess&& other) noexcept : pid_(other.pid_), port_(other.port_) { other.pid_ = -1; }
    BridgeProcess& operator=(BridgeProcess&&) = delete;
    ~BridgeProcess() { stop(); }

    void stop() {
        // Makes stop() harmless on an object that was moved from, was already stopped, or whose
        // process ended by itself.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 10s;
        // 0 means that the bridge still runs. After 10 s it is killed and waited for without a
        // limit, as a killed process ends soon; collecting it in both cases leaves no zombie.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

private:
    BridgeProcess() = default;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// What one phase of 8 consoles measured.
struct ConsolesPhase {
    // The times of all consoles together, not by console: percentiles are taken over the whole
    // set.
    std::vector<double> ms;
    std::uint64_t acknowledged = 0;
    std::uint64_t expected = 0;
    std::uint64_t snapshots = 0;
    Clock::duration sending{};  // from the first command to the last answer
};

// Opens the consoles one after another (a hub takes few TLS handshakes at
// once from one address), signs each in, then lets all of them send
// `commands` locks and unlocks to every id at the same time.
Result<ConsolesPhase> consoles_phase(const std::function<Result<std::unique_ptr<ConsoleClient>>()>& open,
                                     const std::vector<std::string>& ids, unsigned commands, const std::string& tag,
                                     const std::function<void()>& all_signed_in = {}) {
    std::vector<std::unique_ptr<ConsoleClient>> consoles;
    for (unsigned i = 0; i < bridged_consoles; ++i) {
        auto console = open();
        if (!console) return fail(console.error().context("console " + std::to_string(i + 1)));
        auto signed_in = (*console)->login(bench_admin_name, bench_admin_pin, Clock::now() + 10s);
        if (!signed_in) return fail(signed_in.error().context("console " + std::to_string(i + 1)));
        if (!*signed_in) return fail("the bench admin could not sign in on console " + std::to_string(i + 1));
        consoles.push_back(std::move(*console));
    }
    // Called between the last login and the first command. bridged_lock samples the bridge here,
    // which keeps handshakes and logins out of the CPU it charges to relaying.
    if (all_signed_in) all_signed_in();
    // One slot per console, made before the threads start. Each thread fills its own, and they are
    // read after all have been joined.
    std::vector<std::optional<Result<Latencies>>> results(bridged_consoles);
    const auto started = Clock::now();
    {
        // The inner block ends with the destructors of these threads, which join them. The time
        // taken right after it therefore runs until the slowest console has its last answer.
        std::vector<std::jthread> senders;
        for (unsigned i = 0; i < bridged_consoles; ++i) {
            senders.emplace_back([&, i] {
                // The console's number goes into the tag, since all of them send at once:
                // direct1-c3-0 is the first command of console 3 in the first direct block.
                results[i] = send_commands(*consoles[i], ids, commands, tag + "-c" + std::to_string(i + 1));
            });
        }
    }
    ConsolesPhase out;
    out.sending = Clock::now() - started;
    for (unsigned i = 0; i < bridged_consoles; ++i) {
        auto& result = *results[i];
        // One failed console fails the phase: with fewer senders the load would be lower and the
        // times would not compare.
        if (!result) return fail(result.error().context("console " + std::to_string(i + 1)));
        out.ms.insert(out.ms.end(), result->ms.begin(), result->ms.end());
        out.acknowledged += result->acknowledged;
        out.expected += result->expected;
        out.snapshots += result->snapshots;
    }
    return out;
}

}  // namespace

void bridged_lock(LoadRun& run) {
    const auto& settings = run.settings;
    const std::string scenario = "10 lock to " + std::to_string(settings.command_pcs) + " PCs from " +
                                 std::to_string(bridged_consoles) + " consoles through the bridge";
    const std::string measure = "command_result p50";
    // Turns on TLS for consoles, so the direct consoles encrypt their own connection and the two
    // paths differ by the bridge.
    auto hub = start_hub(run, run.lab.hub_data, "bridged", HubKind::kiv_hub, {}, true);
    if (!hub) return note_failure(run, scenario, measure, hub.error());
    auto fleet = start_fleet(fleet_options(run, *hub, settings.command_pcs, 1));
    if (!fleet) return note_failure(run, scenario, measure, fleet.error());
    if (!fleet->events->wait_for_count("connected", settings.command_pcs, Clock::now() + 300s))
        return note_failure(run, scenario, measure, kiv::Error("the PCs did not all connect"));

    // The direct consoles trust the lab's authority as the bridge does once
    // its probe found it (the relay process probes the hub itself).
    std::ifstream ca_file(run.lab.hub_data / "ca.crt");
    // Reads the whole file into a string. If it could not be opened, the string is empty, and
    // making the config below is where that would show.
    const std::string ca_pem((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
    auto lab_config = security::client_config_for_lab(ca_pem);
    if (!lab_config) return note_failure(run, scenario, measure, lab_config.error().context("the lab's authority"));
    auto bridge = BridgeProcess::start(settings.bridge_relay_binary, hub->console_port(),
                                       settings.work_dir / "bridge-relay.log");
    if (!bridge) return note_failure(run, scenario, measure, bridge.error());

    const auto ids = pc_ids(1, settings.command_pcs);
    const auto port = hub->console_port();
    // Opens TLS straight to the hub; the function after it speaks to the bridge without TLS.
    // consoles_phase takes either one, so both paths run the same code.
    const auto direct_open = [&] { return ConsoleClient::connect_tls(port, *lab_config, Clock::now() + 10s); };
    const auto bridged_open = [&] { return ConsoleClient::connect(bridge->port(), Clock::now() + 10s); };
    // Two blocks each, in turn, so that a change in the machine's load
    // falls on both paths alike.
    const unsigned per_block = std::max(1u, settings.commands / 2);
    // Totals over both blocks. With 50 commands set, a block has 25 per console, so each path
    // collects 2 × 8 × 25 = 400 times.
    ConsolesPhase direct;
    ConsolesPhase bridged;
    double bridge_cpu_seconds = 0;
    double bridged_seconds = 0;
    std::int64_t bridge_rss_growth_kib = 0;
    for (unsigned block = 1; block <= 2; ++block) {
        const auto tag = std::to_string(block);
        auto d = consoles_phase(direct_open, ids, per_block, "direct" + tag);
        if (!d) return note_failure(run, scenario, measure, d.error().context("straight to the hub"));
        // Samples at different moments: `idle` before this block's consoles connect, `open` once
        // all are signed in. CPU is counted from the second, memory from the first.
        std::optional<ProcessSample> idle;
        std::optional<ProcessSample> open;
        if (auto sample = sample_process(bridge->pid())) idle = *sample;
        auto b = consoles_phase(bridged_open, ids, per_block, "bridged" + tag, [&] {
            if (auto sample = sample_process(bridge->pid())) open = *sample;
        });
        if (!b) return note_failure(run, scenario, measure, b.error().context("through the bridge"));
        // The consoles are still open here: only the phase's end closes them.
        auto after = sample_process(bridge->pid());
        if (!idle || !open || !after) return note_failure(run, scenario, measure, kiv::Error("the bridge went away"));
        // Differences are added up block by block, so the bridge's CPU during the direct blocks in
        // between is not counted.
        bridge_cpu_seconds += after->cpu_seconds - open->cpu_seconds;
        bridged_seconds += std::chrono::duration<double>(after->at - open->at).count();
        // Signed, as memory can also fall. The larger growth of the two blocks is kept, and
        // starting from 0 keeps the figure from going below zero.
        bridge_rss_growth_kib = std::max(bridge_rss_growth_kib, static_cast<std::int64_t>(after->rss_kib) -
                                                                     static_cast<std::int64_t>(idle->rss_kib));
        // Adds a block's results to the totals of its own path; the address tells which of the two
        // phases belongs to it.
        for (auto* into : {&direct, &bridged}) {
            const auto& from = into == &direct ? *d : *b;
            into->ms.insert(into->ms.end(), from.ms.begin(), from.ms.end());
            into->acknowledged += from.acknowledged;
            into->expected += from.expected;
            into->snapshots += from.snapshots;
        }
    }
    // From the middle outwards: the bridge ends before the hub it is connected to, and the PCs end
    // before it as well.
    bridge->stop();
    fleet->fleet->stop();
    fleet->fleet->wait_until_ended(Clock::now() + 20s);
    hub->stop();

    const double d50 = percentile(direct.ms, 50);
    const double d99 = percentile(direct.ms, 99);
    const double b50 = percentile(bridged.ms, 50);
    const double b99 = percentile(bridged.ms, 99);
    // The bridge's CPU while relaying, in percent of one core, per console.
    const double cpu_per_console = 100.0 * bridge_cpu_seconds / bridged_seconds / bridged_consoles;
    // The number of times equals the number of commands relayed: 2 s of CPU over 400 commands are
    // 5,000 us each, with the events passed on in between included.
    const double cpu_per_command_us = 1e6 * bridge_cpu_seconds / static_cast<double>(bridged.ms.size());
    const double rss_per_console_kib = static_cast<double>(bridge_rss_growth_kib) / bridged_consoles;
    run.report.line("s10_direct_command_p50", d50, "ms");
    run.report.line("s10_direct_command_p99", d99, "ms");
    run.report.line("s10_bridged_command_p50", b50, "ms");
    run.report.line("s10_bridged_command_p99", b99, "ms");
    run.report.line("s10_direct_acknowledged", static_cast<double>(direct.acknowledged), "acks");
    run.report.line("s10_bridged_acknowledged", static_cast<double>(bridged.acknowledged), "acks");
    // Both paths send the same number of commands to the same PCs, so the direct path's expected
    // count serves for both lines above.
    run.report.line("s10_expected_each", static_cast<double>(direct.expected), "acks");
    run.report.line("s10_direct_snapshots", static_cast<double>(direct.snapshots), "snapshots");
    run.report.line("s10_bridged_snapshots", static_cast<double>(bridged.snapshots), "snapshots");
    run.report.line("s10_bridge_cpu_per_console", cpu_per_console, "% of a core");
    run.report.line("s10_bridge_cpu_per_command", cpu_per_command_us, "us");
    run.report.line("s10_bridge_rss_per_console", rss_per_console_kib, "KiB");
    const std::string baseline = "same consoles straight to kiv-hub --console-tls";
    const auto acked = [](const ConsolesPhase& phase) {
        return std::to_string(phase.acknowledged) + "/" + std::to_string(phase.expected) + " acked";
    };
    // The baseline is the direct path on the same hub, so the ratio shows what the bridge adds; at
    // most 1.2 is allowed.
    run.report.add({scenario, "command_result p50", b50, "ms", d50, baseline, 1.2, Goal::at_most, true,
                    acked(bridged) + " bridged, " + acked(direct) + " direct"});
    run.report.add({scenario, "command_result p99", b99, "ms", d99, baseline, 1.2, Goal::at_most, true, ""});
    // No target and no baseline for this row and the next: they are information and print without
    // a verdict.
    run.report.add({scenario, "bridge CPU per relayed console", cpu_per_console, "% core", std::nullopt, "",
                    std::nullopt, Goal::at_most, false,
                    figure_text(cpu_per_command_us) + " us of bridge CPU per command, its events included"});
    run.report.add({scenario, "bridge memory per relayed console (RSS)", rss_per_console_kib, "KiB", std::nullopt, "",
                    std::nullopt, Goal::at_most, false, ""});
}

}  // namespace kiv::bench
