/*
 * Runs one hub under well-behaved load, first alone and then beside hostile peers, and judges
 * whether that load is still served as before. Set-up starts the hub, a fleet of simulated PCs and
 * three console sessions. Four threads then send commands, make admin requests, receive pictures
 * and sample the hub process, while the calling thread moves a shared phase from clean to hostile
 * to after. The threads file their results by phase under mutexes, until a shared flag ends them.
 * Once they are joined and the hub is stopped, the hostile figures are compared with the clean
 * ones, and one broken rule fails the run.
 */
#include "kiv/bench/soak.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kiv/bench/console_client.hpp"
#include "kiv/bench/hostile_peers.hpp"
#include "kiv/bench/hub_process.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/pc_identity.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view teacher_name = "Soak Teacher";
constexpr std::string_view teacher_pin = "soak-teacher-7316";

// Keeps fractions: a duration of 1500 microseconds gives 1.5.
double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The values index the three-element arrays in Observed, so a further phase needs larger arrays
// there. The enum is unscoped because the phase is held in an atomic int and used directly as an
// index.
enum Phase { clean = 0, hostile = 1, after = 2 };

// What the well-behaved clients saw, per phase.
struct Observed {
    // Guards everything below while the client threads run. The figures at the end are read
    // without it, which is sound only because the threads have been joined by then.
    std::mutex lock;
    std::vector<double> command_ms[3];
    std::vector<double> request_ms[3];
    // Compared with `expected` for exact equality in the verdict, so a single PC that did not
    // acknowledge a single command fails the run.
    std::uint64_t acknowledged[3] = {};
    std::uint64_t expected[3] = {};
    std::uint64_t pictures[3] = {};
    std::vector<std::string> failures;  // well-behaved requests unanswered, consoles dropped

    // Takes the lock itself, so a caller must not hold it already: std::mutex is not recursive.
    // The message is also printed at once, which places it in time among the other output.
    void fail(const std::string& what) {
        std::lock_guard guard(lock);
        std::cout << "well-behaved failure: " << what << std::endl;
        failures.push_back(what);
    }
};

std::size_t open_descriptors(pid_t pid) {
    // The error code overloads keep a vanished process from throwing: if the folder cannot be
    // opened, the iterator equals `end` at once and the count is 0.
    std::error_code error;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++n;
    return n;
}

// fd number -> what it points at ("socket:[123]", a path, ...).
std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        // A descriptor can be closed between the listing and this read. It has its own error code,
        // so that one lost link is skipped and does not end the walk.
        std::error_code link_error;
        auto target = fs::read_symlink(it->path(), link_error);
        if (link_error) continue;
        try {
            out.emplace(std::stoi(it->path().filename().string()), target.string());
        } catch (const std::exception&) {
        }
    }
    return out;
}

// "socket:[inode]" -> addresses, state and queues, from the hub's /proc/<pid>/net/tcp (IPv4 only, as the soak is).
std::map<std::string, std::string> tcp_sockets(pid_t pid) {
    // The kernel prints the address as one hexadecimal number whose lowest byte comes first in
    // dotted form on a little-endian machine. For 0100007F:1F90 the lowest byte 7F gives 127, then
    // 0, 0 and 1, and 1F90 gives port 8080. Text without exactly eight digits before the colon is
    // returned unchanged.
    auto address = [](const std::string& hex) {
        const auto colon = hex.find(':');
        if (colon != 8) return hex;
        const auto ip = static_cast<std::uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
        const auto port = std::stoul(hex.substr(9), nullptr, 16);
        std::ostringstream text;
        text << (ip & 0xff) << '.' << (ip >> 8 & 0xff) << '.' << (ip >> 16 & 0xff) << '.' << (ip >> 24) << ':' << port;
        return text.str();
    };
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field, so all the fields before it have to be read to reach it. A
        // shorter line is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        try {
            // The key is spelled exactly as the link target of a socket descriptor, so a target
            // from descriptor_targets can be looked up here directly.
            out["socket:[" + inode + "]"] = address(local) + " -> " + address(remote) + " state " + state +
                                            " queues " + queues;
        } catch (const std::exception&) {
        }
    }
    return out;
}

// The hub's descriptors that were not there at the end of the clean run.
void print_new_descriptors(pid_t pid, const std::map<int, std::string>& before) {
    const auto sockets = tcp_sockets(pid);
    for (const auto& [fd, target] : descriptor_targets(pid)) {
        auto was = before.find(fd);
        // Number and target must both match. The system reuses descriptor numbers, so number 12
        // may have been one socket in the clean run and be another now, and that counts as new.
        if (was != before.end() && was->second == target) continue;
        auto socket = sockets.find(target);
        // Files, pipes and sockets other than IPv4 TCP have no entry in the table and are printed
        // with their target alone.
        std::cout << "soak: hub descriptor " << fd << " " << target
                  << (socket == sockets.end() ? std::string() : " " + socket->second) << std::endl;
    }
}

std::size_t log_lines(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    // A last line without a newline still counts, and a file that cannot be opened gives 0.
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The line a sanitizer's report starts with.
bool starts_report(const std::string& line) {
    // Searches the whole line, not just its start, because sanitizers put a process number or a
    // source position before these words.
    return line.find("ERROR: AddressSanitizer") != std::string::npos ||
           line.find("ERROR: LeakSanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos ||
           line.find("WARNING: ThreadSanitizer") != std::string::npos;
}

std::vector<std::string> sanitizer_reports(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // Each matching line is kept, so one faulty spot that reports repeatedly gives several
        // entries. The verdict therefore counts report lines, not distinct faults.
        if (starts_report(line)) out.push_back(line);
    }
    return out;
}

// The first sanitizer report in the hub's log, whole: the work folder
// does not outlive a CI run, and its first line alone names no place.
void print_first_report(const fs::path& file) {
    std::ifstream in(file);
    bool in_report = false;
    int lines = 0;
    for (std::string line; std::getline(in, line) && lines < 400;) {
        // Once set, the flag stays set: everything after the first report line is printed too, up
        // to 400 lines in all, whether or not it belongs to that report.
        if (!in_report && starts_report(line)) in_report = true;
        if (!in_report) continue;
        std::cout << "sanitizer report: " << line << std::endl;
        ++lines;
    }
}

Result<std::unique_ptr<ConsoleClient>> signed_in(std::uint16_t port, std::string_view name, std::string_view pin) {
    // Connecting and signing in have separate limits. The 30 seconds for the login are counted
    // from when the connection is up, so a slow connect does not shorten them.
    auto console = ConsoleClient::connect(port, Clock::now() + 10s);
    if (!console) return console;
    auto ok = (*console)->login(name, pin, Clock::now() + 30s);
    if (!ok) return fail(ok.error());
    // Two failures are told apart: an error means that the exchange broke down, while a false
    // value means that it completed without signing in.
    if (!*ok) return fail(std::string(name) + " could not sign in");
    return console;
}

// Sends a request and waits for the event of `type` that carries its id.
Result<nlohmann::json> ask(ConsoleClient& console, nlohmann::json request, std::string_view type, Clock::duration limit) {
    const auto id = request.value("request_id", "");
    // One deadline covers the sending and all the receiving. A busy stream of other events cannot
    // extend the wait, since each pass of the loop uses the same point in time.
    const auto deadline = Clock::now() + limit;
    if (auto sent = console.send(request, deadline); !sent) return fail(sent.error());
    for (;;) {
        auto message = console.receive_text(deadline);
        if (!message) return fail(message.error().context("no " + std::string(type) + " for " + id));
        // Messages that do not match are dropped for good. A console used with this function must
        // therefore have no second reader, or each would throw away what the other waits for.
        if (message->type != type) continue;
        auto event = nlohmann::json::parse(message->text, nullptr, false);
        if (event.is_discarded()) continue;
        // A command_result carries its id inside `result`, while other answers carry it at the top
        // level. An event with no id gives an empty string and does not match a request that has
        // one.
        const auto got = event.contains("result") ? event["result"].value("request_id", "") : event.value("request_id", "");
        if (got == id) return event;
    }
}

std::vector<std::string> ids_of(unsigned first, unsigned count) {
    std::vector<std::string> ids;
    // The range includes `first` and excludes `first + count`: 1 and 3 give PCs 1, 2 and 3. A
    // count of 0 gives an empty list.
    for (unsigned n = first; n < first + count; ++n) ids.push_back(sim_agent::pc_id(fixture_pc_base, n));
    return ids;
}

// A clean figure of 0 gives 0 and not a division by zero, and 0 stays under each limit the verdict
// sets.
double ratio_of(double hostile, double clean) { return clean > 0 ? hostile / clean : 0; }

}  // namespace

// Returns 0 for a pass and 1 for a broken rule or a failed start. The early returns all lie before
// the first std::thread is created, and a new one must too: destroying a thread that is still
// joinable ends the whole program.
int hostile_soak(LoadRun& run, const SoakSettings& soak) {
    const auto& settings = run.settings;
    const std::string scenario = "hostile soak, " + std::to_string(soak.hostile_seconds) + " s";
    // A run that could not start also leaves a row in the report, so that it is not mistaken for
    // one that was never asked for. The value 1 is returned for the caller to pass on.
    auto failed_to_start = [&](const std::string& what, const kiv::Error& error) {
        std::cout << "soak could not run: " << what << ": " << error.full_text() << std::endl;
        run.report.add({scenario, what, 0, "", std::nullopt, "", std::nullopt, Goal::at_most, false,
                        "did not run: " + error.full_text()});
        return 1;
    };
    if (soak.hostile_from.size() < 8) return failed_to_start("addresses", kiv::Error("--hostile-from needs 8 addresses"));

    HubLaunch launch;
    launch.binary = settings.hub_binary;
    launch.data_dir = run.lab.hub_data;
    launch.log_file = settings.work_dir / "hub-soak.log";
    launch.cpus = settings.hub_cpus;
    launch.log_level = "info";
    auto hub = HubProcess::start(launch);
    if (!hub) return failed_to_start("start", hub.error());
    // The process existing is not enough: the fleet and the consoles below connect to its ports,
    // so set-up waits up to 60 seconds for it to be ready.
    if (auto ready = hub->wait_ready(Clock::now() + 60s); !ready) return failed_to_start("start", ready.error());
    const pid_t pid = hub->pid();
    std::cout << "soak: hub log at " << launch.log_file.string() << std::endl;

    // Well-behaved PCs, from loopback.
    sim_agent::SimOptions options;
    options.hub_host = "127.0.0.1";
    options.hub_port = hub->agent_port();
    options.state_dir = run.lab.pc_states;
    options.count = settings.pcs;
    options.first = 1;
    options.base = std::string(fixture_pc_base);
    options.state_every_ms = 3000;
    options.threads = 4;
    auto events = sim_agent::EventLog::open(std::nullopt);
    if (!events) return failed_to_start("fleet", events.error());
    auto fleet = sim_agent::Fleet::make(options, *events);
    if (!fleet) return failed_to_start("fleet", fleet.error());
    (*fleet)->start();
    // The clean figures are the yardstick for everything later, so measuring must not begin while
    // PCs are still joining.
    if (!(*events)->wait_for_count("connected", settings.pcs, Clock::now() + 300s))
        return failed_to_start("connect", kiv::Error("not every PC connected"));

    auto admin = signed_in(hub->console_port(), bench_admin_name, bench_admin_pin);
    if (!admin) return failed_to_start("admin console", admin.error());
    // The teacher's account stays in the fixture; a second run finds it there.
    (void)ask(**admin,
              {{"type", "add_user"}, {"request_id", "teacher"}, {"name", teacher_name}, {"pin", teacher_pin}, {"role", "teacher"}},
              "done", 30s);
    // The outcome of add_user was ignored, since the account may exist already. If it is truly
    // unusable, that shows here as a failed sign-in.
    auto teacher = signed_in(hub->console_port(), teacher_name, teacher_pin);
    if (!teacher) return failed_to_start("teacher console", teacher.error());
    // The fixture's store keeps a class an earlier run left running, and the
    // hub ends a class after four hours: the teacher's pictures would stop in
    // the middle of this run. So this run's class starts now.
    if (auto ended = ask(**teacher, {{"type", "end_class"}, {"request_id", "end-earlier-class"}}, "done", 30s); !ended)
        return failed_to_start("end_class", ended.error());
    auto started = ask(**teacher, {{"type", "start_class"}, {"request_id", "class"}, {"name", "Soak class"}}, "done", 30s);
    if (!started) return failed_to_start("start_class", started.error());
    // Stricter than for end_class, where an answer of either kind is enough because there may be
    // no class to end. Without a running class there would be no teacher's view to measure, so a
    // missing or false `ok` stops the run.
    if (!started->value("ok", false)) return failed_to_start("start_class", kiv::Error("refused: " + started->dump()));
    // A second session on the admin's account, for the command thread alone. Sharing the first
    // would let the command and request threads discard each other's answers inside `ask`.
    auto commander = signed_in(hub->console_port(), bench_admin_name, bench_admin_pin);
    if (!commander) return failed_to_start("command console", commander.error());

    HostileSetup setup;
    setup.addresses = soak.hostile_from;
    setup.console_port = hub->console_port();
    setup.agent_port = hub->agent_port();
    setup.lab = run.lab;
    // The fleet holds numbers 1 to `pcs`, so hostile agents begin just after it. With 40 PCs the
    // first hostile number is 41, and no identity is used by both sides.
    setup.first_pc = settings.pcs + 1;
    setup.teacher_name = std::string(teacher_name);
    auto watched = ids_of(1, std::min(soak.watched_pcs, settings.pcs));
    // Copied before the flooding agents are appended below: the peers are given only well-behaved
    // ids, while the teacher's own list holds both kinds.
    setup.watched = watched;
    HostilePeers peers(setup);
    // The teacher watches the flooding agents too, so their pictures are wanted.
    for (auto& id : peers.thumbnail_pcs()) watched.push_back(id);
    // No answer is awaited here. From now on the picture thread is the only reader of the
    // teacher's console.
    if (auto sent = (*teacher)->send({{"type", "watch"}, {"devices", watched}}, Clock::now() + 10s); !sent)
        return failed_to_start("watch", sent.error());

    Observed seen;
    std::atomic<int> phase{clean};
    // Tells all four threads to finish. It is set only after the recovery time at the end, so a
    // request in flight while the phase changes still completes.
    std::atomic<bool> over{false};
    const auto command_ids = ids_of(1, settings.command_pcs);

    std::thread commands([&] {
        unsigned n = 0;
        while (!over) {
            const auto request_id = "soak-" + std::to_string(n);
            // Even numbers lock and odd ones unlock, so soak-0 locks and soak-1 unlocks the same
            // PCs. The next command goes out as soon as the last is answered, so a slower hub
            // receives fewer commands.
            const nlohmann::json action{{"kind", n % 2 == 0 ? "lock" : "unlock"}};
            ++n;
            // Read before sending, so a command belongs to the phase it began in. One sent in the
            // hostile phase and answered after it still counts as hostile.
            const int at = phase;
            const auto sent_at = Clock::now();
            auto result = ask(**commander,
                              {{"type", "command"}, {"request_id", request_id}, {"targets", command_ids}, {"action", action}},
                              "command_result", 30s);
            if (!result) {
                // The failure alone breaks the verdict. This command adds to neither count, so it
                // does not show up a second time as missing acknowledgements.
                seen.fail("command " + request_id + ": " + result.error().full_text());
                return;
            }
            std::lock_guard guard(seen.lock);
            seen.command_ms[at].push_back(ms_of(Clock::now() - sent_at));
            // With 10 targets, three commands raise `expected` by 30. If one answer reports 9,
            // this sum is 29 and the verdict fails.
            seen.acknowledged[at] += (*result)["result"].value("ok", 0u);
            seen.expected[at] += command_ids.size();
        }
    });
    std::thread requests([&] {
        unsigned n = 0;
        auto next_pairing = Clock::now();
        auto next = Clock::now();
        while (!over) {
            const int at = phase;
            const auto sent_at = Clock::now();
            Result<nlohmann::json> answer = fail("not asked");
            if (sent_at >= next_pairing) {
                // The admin opens Add PCs again each minute, as the wrong codes withdraw it.
                answer = ask(**admin, {{"type", "open_pairing"}, {"request_id", "pair" + std::to_string(n++)}}, "done", 30s);
                // Advances from the planned time and not from now, so slow answers do not make the
                // minutes drift. The first pass is already due and opens pairing straight away.
                next_pairing += 60s;
            } else {
                answer = ask(**admin,
                             {{"type", "audit"}, {"request_id", "audit" + std::to_string(n++)}, {"limit", 20}, {"offset", 0}},
                             "audit", 30s);
            }
            if (!answer) {
                seen.fail("admin request: " + answer.error().full_text());
                return;
            }
            {
                std::lock_guard guard(seen.lock);
                seen.request_ms[at].push_back(ms_of(Clock::now() - sent_at));
            }
            // Until the next request the admin keeps reading, as the front
            // end does, so an answer waits only behind what was sent after
            // its request, not behind a second of events.
            next += 1s;
            while (!over && Clock::now() < next) {
                // Reads in slices of at most 100 ms so that the end of the run is noticed quickly.
                if (auto skimmed = (*admin)->skim_until(std::min(next, Clock::now() + 100ms)); !skimmed) {
                    seen.fail("admin console: " + skimmed.error().full_text());
                    return;
                }
            }
        }
    });
    std::thread pictures([&] {
        while (!over) {
            auto picture = (*teacher)->receive_picture(Clock::now() + 60s);
            if (!picture) {
                // An error after the end is expected, as the wait may simply run out, so it is
                // recorded only while the run is still on.
                if (!over) seen.fail("teacher console: " + picture.error().full_text());
                return;
            }
            if (*picture) {
                std::lock_guard guard(seen.lock);
                // Counted by the phase at arrival, unlike commands and requests, since no request
                // marks when a picture began.
                ++seen.pictures[phase];
            }
        }
    });

    // One reading of the hub process. The time is kept absolute because the start of the hostile
    // phase, from which it is later measured, is not yet known when sampling begins.
    struct Sample {
        Clock::time_point at;
        int phase;
        std::uint64_t rss_kib;
        std::size_t fds;
    };
    std::vector<Sample> samples;
    std::mutex samples_lock;

    // Set when the process can no longer be sampled. The timed waits below watch it, so a dead hub
    // ends the run early.
    std::atomic<bool> hub_gone{false};
    std::thread sampler([&] {
        while (!over) {
            auto sample = sample_process(pid);
            if (!sample) {
                hub_gone = true;
                return;
            }
            {
                std::lock_guard guard(samples_lock);
                samples.push_back({Clock::now(), phase.load(), sample->rss_kib, open_descriptors(pid)});
            }
            // Ten short sleeps give about one sample a second, while the end of the run is noticed
            // within about 100 ms.
            for (int i = 0; i < 10 && !over; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    auto wait_for = [&](std::chrono::seconds length) {
        const auto until = Clock::now() + length;
        while (Clock::now() < until && !hub_gone) std::this_thread::sleep_for(200ms);
    };
    std::cout << "soak: clean run of " << soak.clean_seconds << " s" << std::endl;
    // Start-up lines are taken off so that they do not raise the clean rate. With 120 lines here,
    // 150 after the clean run and 900 after the hostile one, clean counts 30 and hostile 750.
    const auto lines_at_start = log_lines(launch.log_file);
    const auto clean_began = Clock::now();
    wait_for(std::chrono::seconds(soak.clean_seconds));
    const auto lines_clean = log_lines(launch.log_file) - lines_at_start;
    const double clean_minutes = std::chrono::duration<double>(Clock::now() - clean_began).count() / 60;
    std::size_t clean_fds = 0;
    {
        std::lock_guard guard(samples_lock);
        // The phase is still clean, so all samples so far belong to it. The highest count is used,
        // since ordinary work opens and closes descriptors and a single reading could set the bar
        // too low.
        for (const auto& s : samples) clean_fds = std::max(clean_fds, s.fds);
    }
    const auto clean_descriptors = descriptor_targets(pid);

    std::cout << "soak: hostile peers from " << soak.hostile_from.front() << " to " << soak.hostile_from.back() << " for "
              << soak.hostile_seconds << " s" << std::endl;
    const auto hostile_began = Clock::now();
    // Switched before the peers start, so none of their effect is charged to the clean figures.
    phase = hostile;
    peers.start();
    wait_for(std::chrono::seconds(soak.hostile_seconds));
    // Taken before the peers are stopped, as stopping takes time of its own. The log rate below
    // uses a later time instead, because its lines are counted after the stop.
    const auto hostile_ended = Clock::now();
    auto tally = peers.stop();
    const auto lines_hostile = log_lines(launch.log_file) - lines_at_start - lines_clean;
    const double hostile_minutes = std::chrono::duration<double>(Clock::now() - hostile_began).count() / 60;
    phase = after;
    // Descriptors back to the clean figure within 15 s of the peers' end.
    std::optional<double> fds_back_s;
    std::size_t fds_now = 0;
    const auto peers_gone = Clock::now();
    while (!hub_gone && Clock::now() - peers_gone < 15s) {
        fds_now = open_descriptors(pid);
        if (fds_now <= clean_fds) {
            fds_back_s = std::chrono::duration<double>(Clock::now() - peers_gone).count();
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    if (!fds_back_s) {
        print_new_descriptors(pid, clean_descriptors);
        // Still failed; a descriptor that comes back later was slow, one that
        // never does was kept.
        while (!hub_gone && Clock::now() - peers_gone < 60s && open_descriptors(pid) > clean_fds)
            std::this_thread::sleep_for(250ms);
        const auto after_s = std::chrono::duration<double>(Clock::now() - peers_gone).count();
        if (open_descriptors(pid) <= clean_fds) std::cout << "soak: descriptors back after " << after_s << " s" << std::endl;
        else std::cout << "soak: descriptors still over the clean figure after " << after_s << " s" << std::endl;
    }
    std::cout << "soak: hostile peers stopped " << std::chrono::duration<double>(peers_gone - hostile_ended).count()
              << " s after the end" << std::endl;
    // The clients carry on for five more seconds, so a failure just after the peers have gone is
    // still recorded.
    wait_for(5s);
    over = true;
    // The threads are joined before the fleet is stopped, because the picture thread relies on PCs
    // still sending. Afterwards the shared figures have a single reader.
    commands.join();
    requests.join();
    pictures.join();  // the watched PCs still send, so the reader wakes and sees the end
    sampler.join();
    // Read while the fleet is still running, so connections closed by its own stop are not counted
    // as lost PCs.
    const auto disconnects = (*events)->count("closed");
    (*fleet)->stop();
    // Settled before the hub is told to stop, so that an orderly exit is not taken for a death.
    const bool died = hub_gone || hub->exited().has_value();
    const int exit_code = died ? -1 : hub->stop();
    // Read only after the hub has stopped, since LeakSanitizer writes its report as the process
    // exits.
    const auto reports = sanitizer_reports(launch.log_file);

    // ---- figures ----
    auto& report = run.report;
    // In these names c is clean and h is hostile, and a leading r marks admin requests. The after
    // phase gets no timings: it matters only for failures and descriptors.
    const double c50 = percentile(seen.command_ms[clean], 50);
    const double c99 = percentile(seen.command_ms[clean], 99);
    const double h50 = percentile(seen.command_ms[hostile], 50);
    const double h99 = percentile(seen.command_ms[hostile], 99);
    const double rc50 = percentile(seen.request_ms[clean], 50);
    const double rc99 = percentile(seen.request_ms[clean], 99);
    const double rh50 = percentile(seen.request_ms[hostile], 50);
    const double rh99 = percentile(seen.request_ms[hostile], 99);
    report.line("soak_clean_command_p50", c50, "ms");
    report.line("soak_clean_command_p99", c99, "ms");
    report.line("soak_hostile_command_p50", h50, "ms");
    report.line("soak_hostile_command_p99", h99, "ms");
    report.line("soak_clean_request_p50", rc50, "ms");
    report.line("soak_clean_request_p99", rc99, "ms");
    report.line("soak_hostile_request_p50", rh50, "ms");
    report.line("soak_hostile_request_p99", rh99, "ms");
    for (int at : {clean, hostile}) {
        const std::string name = at == clean ? "soak_clean" : "soak_hostile";
        report.line(name + "_commands", static_cast<double>(seen.command_ms[at].size()), "commands");
        report.line(name + "_acknowledged", static_cast<double>(seen.acknowledged[at]), "acks");
        report.line(name + "_expected", static_cast<double>(seen.expected[at]), "acks");
        report.line(name + "_requests", static_cast<double>(seen.request_ms[at].size()), "requests");
        report.line(name + "_teacher_pictures", static_cast<double>(seen.pictures[at]), "pictures");
    }
    // The tiny lower bound avoids a division by zero when a phase ended at once.
    report.line("soak_log_lines_per_minute_clean", static_cast<double>(lines_clean) / std::max(clean_minutes, 1e-9), "lines");
    report.line("soak_log_lines_per_minute_hostile", static_cast<double>(lines_hostile) / std::max(hostile_minutes, 1e-9),
                "lines");
    report.line("soak_well_behaved_pc_disconnects", static_cast<double>(disconnects), "PCs");
    report.line("soak_clean_descriptors", static_cast<double>(clean_fds), "fds");
    report.line("soak_descriptors_after_peers", static_cast<double>(fds_now), "fds");
    if (fds_back_s) report.line("soak_descriptors_back_after", *fds_back_s, "s");
    std::optional<std::uint64_t> rss_minute2;
    std::optional<std::uint64_t> rss_last;
    std::uint64_t rss_clean = 0;
    std::uint64_t rss_max = 0;
    std::size_t fds_max = 0;
    // RSS swings by 20-40 MiB from one second to the next with the lock
    // loop's bursts, so one sample, or the median of a few, lands on either
    // level. "At minute 2" and "at the end" are the peaks of the second and
    // of the last minute's samples, taken each second: the level a lasting
    // growth would raise.
    std::vector<double> minute2;
    std::vector<double> last_minute;
    const double hostile_s = std::chrono::duration<double>(hostile_ended - hostile_began).count();
    for (const auto& s : samples) {
        const double at = std::chrono::duration<double>(s.at - hostile_began).count();
        if (s.phase == hostile && at > 60 && at <= 120) minute2.push_back(static_cast<double>(s.rss_kib));
        // The run must last at least 180 seconds so that this window cannot overlap minute 2: at
        // 180 it begins just after second 120, where the other ends. Samples taken while the peers
        // were being stopped still carry the hostile phase and count here.
        if (s.phase == hostile && at > hostile_s - 60 && hostile_s >= 180) last_minute.push_back(static_cast<double>(s.rss_kib));
    }
    if (!minute2.empty() && !last_minute.empty()) {
        rss_minute2 = static_cast<std::uint64_t>(std::ranges::max(minute2));
        rss_last = static_cast<std::uint64_t>(std::ranges::max(last_minute));
        report.line("soak_rss_minute_2_median", percentile(minute2, 50), "KiB");
        report.line("soak_rss_last_median", percentile(last_minute, 50), "KiB");
    }
    // Counts hostile samples only, so the 1st, 11th and 21st are printed, about ten seconds apart.
    unsigned printed = 0;
    for (const auto& s : samples) {
        if (s.phase == clean) rss_clean = std::max(rss_clean, s.rss_kib);
        if (s.phase != hostile) continue;
        rss_max = std::max(rss_max, s.rss_kib);
        fds_max = std::max(fds_max, s.fds);
        const double at_s = std::chrono::duration<double>(s.at - hostile_began).count();
        // One line in ten keeps the log readable.
        if (++printed % 10 != 1) continue;
        std::cout << "soak sample: " << static_cast<int>(at_s) << " s rss " << s.rss_kib << " KiB, " << s.fds << " fds"
                  << std::endl;
    }
    report.line("soak_rss_clean_max", static_cast<double>(rss_clean), "KiB");
    report.line("soak_rss_hostile_max", static_cast<double>(rss_max), "KiB");
    report.line("soak_descriptors_hostile_max", static_cast<double>(fds_max), "fds");
    if (rss_minute2) report.line("soak_rss_minute_2", static_cast<double>(*rss_minute2), "KiB");
    if (rss_last) report.line("soak_rss_last", static_cast<double>(*rss_last), "KiB");
    for (const auto& [kind, outcomes] : tally.ends) {
        for (const auto& [outcome, count] : outcomes)
            std::cout << "hostile: " << kind << " -> " << outcome << ": " << count << std::endl;
    }
    for (const auto& [kind, count] : tally.sent) std::cout << "hostile sent: " << kind << ": " << count << std::endl;
    for (const auto& line : reports) std::cout << "sanitizer: " << line << std::endl;
    if (!reports.empty()) print_first_report(launch.log_file);

    // ---- verdict ----
    std::vector<std::string> broken;
    // A hub that died has no exit code of its own here, so the code is looked at only when it was
    // still running.
    if (died) broken.push_back("the hub died during the soak");
    else if (exit_code != 0) broken.push_back("the hub exited " + std::to_string(exit_code) + " on SIGTERM");
    if (!reports.empty()) broken.push_back(std::to_string(reports.size()) + " sanitizer report lines");
    for (const auto& failure : seen.failures) broken.push_back("well-behaved: " + failure);
    // The clean phase is checked as well: a baseline with missing acknowledgements is no basis for
    // comparison.
    for (int at : {clean, hostile})
        if (seen.acknowledged[at] != seen.expected[at])
            broken.push_back("commands acked " + std::to_string(seen.acknowledged[at]) + " of " +
                             std::to_string(seen.expected[at]));
    if (disconnects > 0) broken.push_back(std::to_string(disconnects) + " well-behaved PCs disconnected");
    for (const auto& unexpected : tally.unexpected()) broken.push_back("hostile ended otherwise: " + unexpected);
    for (const auto& kind : tally.silent_kinds()) broken.push_back("hostile kind never ended a connection: " + kind);
    if (!fds_back_s)
        broken.push_back("descriptors " + std::to_string(fds_now) + " 15 s after the peers, clean " +
                         std::to_string(clean_fds));
    // Timings and memory are left out of a functional run. The rules above hold in either mode.
    if (!soak.functional_only) {
        // Exactly double still passes: 12 ms clean and 24 ms hostile give 2.0, while 25 ms gives
        // about 2.08 and fails.
        if (ratio_of(h50, c50) > 2.0) broken.push_back("command p50 over 2x clean");
        if (ratio_of(h99, c99) > 2.0) broken.push_back("command p99 over 2x clean");
        if (ratio_of(rh50, rc50) > 2.0) broken.push_back("request p50 over 2x clean");
        if (ratio_of(rh99, rc99) > 2.0) broken.push_back("request p99 over 2x clean");
        // From 200000 KiB in minute 2 the last minute may reach 220000. A run too short to have
        // both figures is not judged on memory.
        if (soak.judge_memory && rss_minute2 && rss_last && *rss_last > *rss_minute2 * 1.10)
            broken.push_back("RSS at the end over 110 % of minute 2");
    }
    for (const auto& b : broken) std::cout << "soak broken: " << b << std::endl;
    std::cout << "soak_verdict: " << (broken.empty() ? "pass" : "FAIL") << std::endl;

    std::uint64_t hostile_connections = 0;
    for (const auto& [kind, outcomes] : tally.ends) hostile_connections += tally.total(kind);
    const std::string acks = std::to_string(seen.acknowledged[hostile]) + "/" + std::to_string(seen.expected[hostile]) + " acked";
    // These rows are added in every mode and do not change the return value, so in a functional
    // run a ratio over 2.0 can appear in the report beside a pass.
    report.add({scenario, "command_result p50", h50, "ms", c50, "clean run", 2.0, Goal::at_most, true, acks});
    report.add({scenario, "command_result p99", h99, "ms", c99, "clean run", 2.0, Goal::at_most, true, ""});
    report.add({scenario, "admin request p50", rh50, "ms", rc50, "clean run", 2.0, Goal::at_most, true,
                std::to_string(seen.request_ms[hostile].size()) + " requests"});
    report.add({scenario, "admin request p99", rh99, "ms", rc99, "clean run", 2.0, Goal::at_most, true, ""});
    if (rss_minute2 && rss_last)
        report.add({scenario, "hub RSS at the end", static_cast<double>(*rss_last) / 1024, "MiB",
                    static_cast<double>(*rss_minute2) / 1024, "minute 2", 1.10, Goal::at_most, true,
                    soak.judge_memory ? "" : "not judged (sanitizer build)"});
    report.add({scenario, "hostile connections ended otherwise", static_cast<double>(tally.unexpected().size()), "kinds",
                std::nullopt, "", 0.0, Goal::at_most, false,
                std::to_string(hostile_connections) + " ended in " + std::to_string(tally.ends.size()) + " kinds"});
    // Has no limit and no matching rule in the verdict: a hub that logs far more under hostile
    // load is shown here but does not fail for it.
    report.add({scenario, "INFO log lines per minute", static_cast<double>(lines_hostile) / std::max(hostile_minutes, 1e-9),
                "lines", static_cast<double>(lines_clean) / std::max(clean_minutes, 1e-9), "clean run", std::nullopt,
                Goal::at_most, false, ""});
    return broken.empty() ? 0 : 1;
}

}  // namespace kiv::bench
