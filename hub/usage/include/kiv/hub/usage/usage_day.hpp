#pragma once

// The day's usage counters as the hub keeps them and saves them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiv::hub {

// Audit entries of one action on one day: how many, PCs reached, PCs that succeeded.
struct ActionCount {
    std::uint32_t times = 0, pcs = 0, ok = 0;
    bool operator==(const ActionCount&) const = default;
};

// The day's usage counters (local day "%Y-%m-%d").
struct StoredDay {
    std::string day;
    std::uint32_t minutes_on = 0, teacher_minutes = 0, busy_minutes = 0, pc_minutes = 0, student_minutes = 0;
    std::uint32_t peak_pcs = 0, peak_students = 0, pcs_used = 0, student_sessions = 0, hands = 0, hub_starts = 0;
    std::vector<std::uint32_t> hours = std::vector<std::uint32_t>(24, 0);
    std::map<std::string, std::uint32_t> programs;
    std::map<std::string, ActionCount> actions;  // filled by the report, never by counting
    bool operator==(const StoredDay&) const = default;
};

struct UsageDay {
    StoredDay day;
    std::set<std::string> pcs_used;
    // The user each PC reported last; lives as long as the hub, across days.
    std::unordered_map<std::string, std::optional<std::string>> last_user;
    std::uint32_t save_counter = 0;
};

class Hub;

}  // namespace kiv::hub
