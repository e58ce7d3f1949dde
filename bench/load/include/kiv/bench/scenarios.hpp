#pragma once

// The load scenarios against a real kiv-hub process, each with the
// baseline it is divided by; scenario 7 runs 1 and 3 again on the app's
// embedded hub, beside kiv-hub's figures; scenario 8 sends files, 9 an
// update, and 10 locks from 8 consoles through the console bridge beside
// the same consoles straight over TLS. Each adds its rows to the report and
// prints its figures as it goes; a scenario that cannot run says why in a
// row's note instead of a figure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/bench/fixture.hpp"
#include "kiv/bench/report.hpp"

namespace kiv::bench {

struct LoadSettings {
    std::filesystem::path hub_binary;
    // The app's embedded hub without its window (kiv-bench-embedded-hub).
    std::filesystem::path embedded_hub_binary;
    // The console bridge alone in a process (kiv-bench-bridge-relay).
    std::filesystem::path bridge_relay_binary;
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

// kiv-hub's figures of scenarios 1 and 3, for the embedded hub's rows; none
// where a step did not run.
struct HubFigures {
    std::optional<double> rss_per_pc_kb;
    std::optional<double> idle_cpu;
    std::optional<double> command_p50;
    std::optional<double> command_p99;
};

HubFigures idle_and_commands(LoadRun& run, bool misbehave);  // scenarios 1 and 3, then the misbehaving mode
// Scenarios 1 and 3 on the app's embedded hub, each beside kiv-hub's figure.
void embedded_hub(LoadRun& run, const HubFigures& kiv_hub);  // scenario 7
void reconnect_storm(LoadRun& run);                     // scenario 2
void thumbnails(LoadRun& run);                          // scenario 4
void wrong_pins(LoadRun& run);                          // scenario 5
void start_up(LoadRun& run);                            // scenario 6
void sharing(LoadRun& run);                             // scenario 8: one share to 40 PCs, one upload
void updating(LoadRun& run);                            // scenario 9: one signed update to 40 PCs
void bridged_lock(LoadRun& run);                        // scenario 10: 8 consoles, direct and bridged

}  // namespace kiv::bench
