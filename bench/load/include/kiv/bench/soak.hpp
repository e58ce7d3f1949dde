#pragma once

// The hostile soak: a well-behaved mix from loopback (lock and unlock to
// every PC from one console, an admin asking for the audit every second and
// reopening Add PCs each minute, a teacher in a running class watching 50
// PCs) first alone as the clean baseline, then beside HostilePeers from LAN
// addresses. Figures are ratios to the clean run on the driver's clock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/bench/scenarios.hpp"

namespace kiv::bench {

struct SoakSettings {
    std::vector<std::string> hostile_from;  // the LAN addresses, bound on lo
    unsigned clean_seconds = 120;
    unsigned hostile_seconds = 600;
    unsigned watched_pcs = 50;
    // Judge only what must hold in any build: every command and request
    // answered, nobody well-behaved dropped, every hostile connection ended
    // as its kind should, no sanitizer report, exit 0 on SIGTERM.
    bool functional_only = false;
    // Judge the hub's RSS (the Release pass; ASan's quarantine grows it).
    bool judge_memory = true;
};

// The well-behaved PCs are the fixture's first settings.pcs; the hostile
// agents the hostile_agents after them. 0 when every rule held.
int hostile_soak(LoadRun& run, const SoakSettings& soak);

}  // namespace kiv::bench
