#pragma once

// Data folders made once and reused run after run: a lab whose PCs already
// hold lab-issued certificates (so a run never pairs), and a large lab with
// a long audit trail for the start-up figure. A folder is complete when its
// marker file exists; a half-made one is made again from scratch.

#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/common/error.hpp"

namespace kiv::bench {

inline constexpr std::string_view bench_admin_name = "Bench Admin";
inline constexpr std::string_view bench_admin_pin = "load-bench-4821";
inline constexpr std::string_view fixture_pc_base = "pc";

struct LabFixture {
    std::filesystem::path hub_data;   // the hub's --data-dir
    std::filesystem::path pc_states;  // kiv-sim-agent's --state-dir
    unsigned pcs = 0;
};

// pcs PCs pc-001 ... admitted by the lab, each with its folder of key,
// certificate and authority, and one admin account with bench_admin_pin.
Result<LabFixture> lab_fixture(const std::filesystem::path& folder, unsigned pcs);

struct StoredLabFixture {
    std::filesystem::path hub_data;
    unsigned devices = 0;
    std::uint64_t audit_rows = 0;
};

// devices rows and a hash-chained audit trail of audit_rows entries, all
// within the retention so the hub keeps them.
Result<StoredLabFixture> stored_lab_fixture(const std::filesystem::path& folder, unsigned devices,
                                            std::uint64_t audit_rows);

// A hub data folder that holds nothing yet, made anew each time.
Result<std::filesystem::path> empty_hub_data(const std::filesystem::path& folder);

}  // namespace kiv::bench
