#pragma once

// The usage report: counts and a few descriptive texts of the lab built from
// the stored days not reported yet, the audit trail's action counts of those
// days and a snapshot of the PCs and accounts. No account, user or PC names.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::size_t report_days_max = 92;
inline constexpr std::size_t report_programs_max = 15;

struct UsageReport {
    std::uint32_t schema = 1;
    std::string lab;
    std::uint64_t made_at = 0;
    std::int32_t utc_offset_minutes = 0;
    std::string lab_name;
    std::string app_version;
    std::string app_os;
    std::uint32_t pcs_total = 0, pcs_student_app = 0;
    std::map<std::string, std::uint32_t> pcs_os, pcs_versions, pcs_models;
    std::uint32_t admins = 0, teachers = 0;
    std::vector<StoredDay> days;
};

// Stored days after the setting usage_sent_day and before today, at most
// the newest 92, oldest first; unreadable rows are skipped.
std::vector<std::pair<std::string, LoadedDay>> unreported_days(Hub& hub, std::uint64_t now_ms);

// Where the operating system's name and version are read from.
struct OsReleaseFiles {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path lsb_release = "/etc/lsb-release";
};

UsageReport build_usage_report(Hub& hub, std::uint64_t made_at, const OsReleaseFiles& os_files = {});

// Compact for the upload; two-space indentation for the preview.
std::string write_usage_report(const UsageReport& report, bool indented);

// The local day named "YYYY-MM-DD" in ms, [its midnight, the next date's
// first instant); none when the clock skips its own midnight.
std::optional<std::pair<std::int64_t, std::int64_t>> local_day_span(const std::string& key);
enum class OsField { name, version };
std::optional<std::string> os_release_value(OsField which, const OsReleaseFiles& files = {});
// "Linux (Debian GNU/Linux 12)", "Linux (Debian GNU/Linux)", "Linux (unknown 12)" or "Linux".
std::string operating_system_text(const OsReleaseFiles& files = {});

// The report an upload would send now, indented; runs on the blocking pool.
std::string preview_usage_job(Hub& hub);

}  // namespace kiv::hub
