#pragma once

// Per-day usage counters, the usage area's own state behind "usage lock",
// saved as one JSON row per local day in usage_days.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/usage/usage_day.hpp"


namespace kiv::hub {

// The day's counters, kept in the Hub's slot for them.
struct UsageCounters {
    Guarded<UsageDay> usage{LockRank::alone, "usage lock"};
};

UsageCounters& usage_counters(Hub& hub);

enum class UsageEvent { hub_start, hand_raised };

inline constexpr std::size_t program_name_max = 40;
inline constexpr std::size_t programs_per_day_max = 200;
inline constexpr std::uint32_t minutes_between_saves = 5;

// The local calendar date of an instant, "%Y-%m-%d", with the zone offset in
// force at that instant.
std::string day_key(std::uint64_t time_ms);
// 0 to 23: local seconds of the day divided by 3600.
unsigned local_hour(std::uint64_t time_ms);

// The program a PC's app text names: the text before the first " · ",
// trimmed, without control characters, at most 40 characters, trimmed again.
// Empty when nothing is left.
std::string program_name(std::string_view app_text);

// The row's data: the day's members in order, then "pcs" ascending.
std::string write_stored_day(const StoredDay& day, const std::set<std::string>& pcs);
struct LoadedDay {
    StoredDay day;
    std::set<std::string> pcs;
};
// None when the row is unreadable (a member given twice, a wrong type, a
// number out of range, an incomplete action count). The day member is left
// as read; the caller puts the row's key in its place.
std::optional<LoadedDay> read_stored_day(std::string_view text);

// Called with "usage lock" held.
void roll_usage_day(Hub& hub, UsageDay& usage, std::uint64_t now_ms);
void save_usage_day(Hub& hub, UsageDay& usage);

// Saves the day as it is (no change of day) and resets the save counter.
void flush_usage_day(Hub& hub);

void count_usage_event(Hub& hub, UsageEvent event);

// The hub's start, counted once as it opens; saved at once.
void count_hub_start(Hub& hub);

// A PC's reported user; a user that differs from the last one, or follows
// none, is one student session.
void note_pc_user(Hub& hub, const std::string& device_id, const std::optional<std::string>& user);

// One minute of the usage tick.
void count_usage_minute(Hub& hub);

}  // namespace kiv::hub
