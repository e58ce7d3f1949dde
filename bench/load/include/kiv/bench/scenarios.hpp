#pragma once

// The load scenarios against a real hub process, each with the baseline
// it is divided by, measured in the same run; scenarios 1 to 6 run on
// kiv-hub and on the app's embedded hub; scenario 8 sends files, 9 an
// update, and 10 locks from 8 consoles through the console bridge beside
// the same consoles straight over TLS. Each adds its rows to the report and
// prints its figures as it goes; a scenario that cannot run says why in a
// row's note instead of a figure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/bench/fixture.hpp"
#include "kiv/bench/hub_process.hpp"
#include "kiv/bench/report.hpp"

namespace kiv::bench {

struct LoadSettings {
    std::filesystem::path hub_binary;
    // The app's embedded hub without its window (kiv-bench-embedded-hub).
    std::filesystem::path embedded_hub_binary;
    // The console bridge alone in a process (kiv-bench-bridge-relay).
    std::filesystem::path bridge_relay_binary;
    // The idle baseline alone in a process (kiv-bench-agent-baseline).
    std::filesystem::path agent_baseline_binary;
    std::filesystem::path work_dir;  // fixtures (kept) and logs
    unsigned pcs = 2000;             // scenarios 1 and 2
    unsigned command_pcs = 1000;     // scenarios 3 and 10
    unsigned commands = 50;
    unsigned thumb_pcs = 1000;       // scenario 4
    unsigned thumb_consoles = 4;
    unsigned wrong_pins = 100;       // scenario 5
    unsigned stored_devices = 5000;  // scenario 6
    std::uint64_t audit_rows = 1'000'000;
    unsigned misbehave_seconds = 60;
    std::optional<std::string> hub_cpus;     // "0,1"
    std::optional<std::string> driver_cpus;  // the rest
};

// PCs beyond the well-behaved ones: they send garbage in the misbehaving mode.
inline constexpr unsigned garbage_agents = 20;

struct LoadRun {
    LoadSettings settings;
    LabFixture lab;
    Report& report;
};

// The program a scenario runs on: kiv-hub, or the app's embedded hub
// (its own start function without the window).
struct Program {
    HubKind kind = HubKind::kiv_hub;
    std::string name;  // kiv_hub_program or embedded_hub_program
};

// Scenarios 1 and 3 share one hub and one fleet; the misbehaving mode
// follows them (kiv-hub only). Each part runs when chosen.
struct IdleChoice {
    bool idle = true;
    bool commands = true;
    bool misbehave = false;
};
void idle_and_commands(LoadRun& run, const Program& program, IdleChoice choice);  // scenarios 1 and 3
void reconnect_storm(LoadRun& run, const Program& program);                       // scenario 2
void thumbnails(LoadRun& run, const Program& program);                            // scenario 4
void wrong_pins(LoadRun& run, const Program& program);                            // scenario 5
void start_up(LoadRun& run, const Program& program);                              // scenario 6
void sharing(LoadRun& run);                             // scenario 8: one share to 40 PCs, one upload
void updating(LoadRun& run);                            // scenario 9: one signed update to 40 PCs
void bridged_lock(LoadRun& run);                        // scenario 10: 8 consoles, direct and bridged

}  // namespace kiv::bench
