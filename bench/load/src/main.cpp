// kiv-bench-load: N simulated PCs and M consoles against a real kiv-hub
// process and the app's embedded hub (scenarios 1 to 6 run on both), each
// scenario beside its same-run baseline. Figures go to standard output as
// "name: value unit" lines, then one Markdown table; each measuring window's
// start and end go to standard error as "window: ..." lines.

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/bench/baseline.hpp"
#include "kiv/bench/hostile_peers.hpp"
#include "kiv/bench/scenarios.hpp"
#include "kiv/bench/soak.hpp"
#include "kiv/common/log.hpp"
#include "kiv/sim_agent/fleet.hpp"

namespace {

// Printed to standard error with exit code 2. An option added to the parsing chain in main needs
// its entry here too.
const char* const usage =
    "usage: kiv-bench-load [--hub-binary PATH] [--embedded-hub-binary PATH] [--work-dir DIR] [--pcs N]\n"
    "                      [--command-pcs N] [--commands N] [--scenarios 1,2,3,4,5,6,8,9,10] [--misbehave]\n"
    "                      [--programs kiv-hub,embedded]   (what scenarios 1 to 6 run on)\n"
    "                      [--misbehave-seconds S]\n"
    "                      [--hostile-from 198.51.100.10-17 [--clean-seconds S] [--hostile-seconds S]\n"
    "                       [--functional-only] [--no-memory-rule]]   (the hostile soak alone)\n"
    "                      [--hub-cpus LIST] [--driver-cpus LIST] [--markdown FILE]\n";

}  // namespace

// Exit codes: 2 for a command-line error, 1 when the fixture cannot be made, the soak's verdict in
// soak mode, and otherwise 0 once the table is written, whatever the figures say.
int main(int argc, char** argv) {
    using namespace kiv::bench;
    LoadSettings settings;
    // Resolving the running executable finds the sibling programs whatever the current directory
    // is, even when started through a symlink.
    const auto programs = std::filesystem::canonical("/proc/self/exe").parent_path();
    settings.hub_binary = programs / "kiv-hub";
    settings.embedded_hub_binary = programs / "kiv-bench-embedded-hub";
    settings.bridge_relay_binary = programs / "kiv-bench-bridge-relay";
    settings.agent_baseline_binary = programs / "kiv-bench-agent-baseline";
    // The user id in the name keeps different users' default folders apart in the shared temporary
    // directory.
    settings.work_dir = std::filesystem::temp_directory_path() / ("kiv-bench-" + std::to_string(::getuid()));
    std::set<std::string> scenarios{"1", "2", "3", "4", "5", "6", "8", "9", "10"};
    std::vector<Program> programs_chosen{{HubKind::kiv_hub, std::string(kiv_hub_program)},
                                         {HubKind::embedded, std::string(embedded_hub_program)}};
    bool misbehave = false;
    // Doubles as the mode switch: once it holds a value, the numbered scenarios are not run.
    std::optional<SoakSettings> soak;
    // Creates the soak settings on first use, so the soak options can come in any order and each
    // adds to the same object. Using any one of them also selects soak mode.
    auto soaking = [&soak]() -> SoakSettings& {
        if (!soak) soak.emplace();
        return *soak;
    };
    std::optional<std::string> markdown_file;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // Takes the next argument and moves i onto it, so the loop's own increment steps past it:
        // for "--pcs 50", i goes from the option to 50. arg still refers to the option's name,
        // which the error messages rely on.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "kiv-bench-load: " << arg << " needs a value\n" << usage;
                std::exit(2);
            }
            return args[++i];
        };
        // stoul throws when the text has no leading number or is out of range, and the handler at
        // the end reports either under the option's name.
        try {
            // value() runs only inside the matching branch, so flags such as --misbehave do not
            // swallow the argument after them.
            if (arg == "--hub-binary") settings.hub_binary = value();
            else if (arg == "--embedded-hub-binary") settings.embedded_hub_binary = value();
            else if (arg == "--work-dir") settings.work_dir = value();
            else if (arg == "--pcs") settings.pcs = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--command-pcs") settings.command_pcs = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--commands") settings.commands = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--misbehave") misbehave = true;
            else if (arg == "--misbehave-seconds") settings.misbehave_seconds = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--hostile-from") {
                auto addresses = address_range(value());
                if (!addresses) {
                    std::cerr << "kiv-bench-load: --hostile-from takes a range such as 198.51.100.10-17\n";
                    return 2;
                }
                soaking().hostile_from = *addresses;
            } else if (arg == "--clean-seconds") soaking().clean_seconds = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--hostile-seconds") soaking().hostile_seconds = static_cast<unsigned>(std::stoul(value()));
            else if (arg == "--functional-only") soaking().functional_only = true;
            else if (arg == "--no-memory-rule") soaking().judge_memory = false;
            else if (arg == "--hub-cpus") settings.hub_cpus = value();
            else if (arg == "--driver-cpus") settings.driver_cpus = value();
            else if (arg == "--markdown") markdown_file = value();
            else if (arg == "--programs") {
                // The given list replaces the default pair. Its order is the run order in each
                // scenario, and a name given twice runs twice.
                programs_chosen.clear();
                std::istringstream list(value());
                std::string item;
                while (std::getline(list, item, ',')) {
                    if (item == "kiv-hub") programs_chosen.push_back({HubKind::kiv_hub, std::string(kiv_hub_program)});
                    else if (item == "embedded")
                        programs_chosen.push_back({HubKind::embedded, std::string(embedded_hub_program)});
                    else {
                        std::cerr << "kiv-bench-load: --programs takes kiv-hub and embedded\n" << usage;
                        return 2;
                    }
                }
            }
            else if (arg == "--scenarios") {
                // Replaces the default set. Order and repeats in the list have no effect, since
                // the code below only asks whether a name is present.
                scenarios.clear();
                std::istringstream list(value());
                std::string item;
                while (std::getline(list, item, ',')) {
                    // Scenario 7 (the embedded hub's idle and lock) is now part of 1 to 6.
                    if (item == "7") {
                        std::cerr << "kiv-bench-load: scenario 7 is part of 1 to 6 now; choose the program with --programs\n";
                        // Asking for 7 is a warning and not an error, so the rest of the list
                        // still counts.
                        continue;
                    }
                    scenarios.insert(item);
                }
            } else {
                std::cerr << "kiv-bench-load: unknown option " << arg << "\n" << usage;
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "kiv-bench-load: " << arg << " needs a number\n" << usage;
            return 2;
        }
    }
    // Clamped after parsing because --pcs may come after --command-pcs: 50 command PCs with --pcs
    // 10 become 10.
    settings.command_pcs = std::min(settings.command_pcs, settings.pcs);
    settings.thumb_pcs = std::min(settings.thumb_pcs, settings.pcs);
    kiv::log::init_logging();
    kiv::sim_agent::raise_open_file_limit();
    if (settings.driver_cpus) pin_thread(*settings.driver_cpus);
    // Succeeds when the folder already exists, so a work directory can be used again.
    std::filesystem::create_directories(settings.work_dir);

    std::cout << "cores: " << std::thread::hardware_concurrency() << " online" << std::endl;
    // The hostile soak's agents are PCs of the fixture too, after the garbage agents' numbers.
    const unsigned fixture_pcs = settings.pcs + (soak ? hostile_agents : garbage_agents);
    std::cout << "making the lab fixture of " << fixture_pcs << " PCs (once)" << std::endl;
    const auto fixture_started = std::chrono::steady_clock::now();
    // The PC count is part of the folder name, so runs that need fixtures of different sizes do
    // not share one. That count includes the extra agents, not just --pcs.
    auto lab = lab_fixture(settings.work_dir / ("lab-" + std::to_string(fixture_pcs)), fixture_pcs);
    if (!lab) {
        std::cerr << "kiv-bench-load: " << lab.error().full_text() << '\n';
        return 1;
    }
    std::cout << "fixture ready in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - fixture_started).count() << " s"
              << std::endl;

    // One report is shared by the baseline and the scenarios, so their figures gather in a single
    // table at the end.
    Report report(std::cout);
    LoadRun run{settings, *lab, report};
    // This baseline is optional: if the TLS setup, the credentials or the measurement fails, its
    // line is left out and the run goes on.
    if (auto tls = baseline_tls(lab->hub_data)) {
        auto pc = kiv::sim_agent::load_pc_credentials(kiv::sim_agent::pc_folder(lab->pc_states, "pc-001"));
        if (pc) {
            if (auto us = openssl_handshake_us(**tls, *pc, 200)) report.line("openssl_handshake_cpu", *us, "us");
        }
    }
    if (soak) {
        // The verdict is kept until the table has been printed and saved, so a failing soak still
        // leaves its figures behind.
        const int verdict = hostile_soak(run, *soak);
        std::ostringstream soak_table;
        report.markdown(soak_table);
        std::cout << "\n" << soak_table.str();
        if (markdown_file) std::ofstream(*markdown_file, std::ios::trunc) << soak_table.str();
        return verdict;
    }
    // Each scenario on every program in turn, so that both meet the same
    // minutes of the machine's noise.
    if (scenarios.count("6"))
        for (const auto& program : programs_chosen) start_up(run, program);
    // Idle, commands and misbehaviour go into one call per program, with flags for the parts
    // wanted: --scenarios 3 alone sets commands and leaves idle off.
    for (const auto& program : programs_chosen) {
        IdleChoice choice;
        choice.idle = scenarios.count("1") > 0;
        choice.commands = scenarios.count("3") > 0;
        // The misbehaving mode is judged against kiv-hub's clean run.
        choice.misbehave = misbehave && program.kind == HubKind::kiv_hub;
        // Misbehaviour does not depend on the scenario list, so --misbehave with --scenarios 2
        // still makes this call for kiv-hub, while the embedded program is skipped.
        if (choice.idle || choice.commands || choice.misbehave) idle_and_commands(run, program, choice);
    }
    if (scenarios.count("2"))
        for (const auto& program : programs_chosen) reconnect_storm(run, program);
    if (scenarios.count("5"))
        for (const auto& program : programs_chosen) wrong_pins(run, program);
    if (scenarios.count("4"))
        for (const auto& program : programs_chosen) thumbnails(run, program);
    // These last three take no program, so they run once each and --programs does not affect them.
    if (scenarios.count("8")) sharing(run);
    if (scenarios.count("9")) updating(run);
    if (scenarios.count("10")) bridged_lock(run);

    report.note_kiv_hub_figures();
    // The scenarios ran in the order 6, 1 and 3, 2, 5, 4, 8, 9, 10, so the rows are sorted before
    // the table is made.
    report.sort_by_scenario();
    // Rendered once into a string, so standard output and the file receive the same text.
    std::ostringstream table;
    report.markdown(table);
    std::cout << "\n" << table.str();
    if (markdown_file) {
        // Truncation replaces the table of an earlier run instead of adding to it.
        std::ofstream out(*markdown_file, std::ios::trunc);
        out << table.str();
    }
    return 0;
}
