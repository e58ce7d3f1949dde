/*
 * Builds the usage report from the stored days, the audit table, the accounts and the known PCs,
 * and writes it as JSON. build_usage_report takes the finished days from unreported_days, cuts
 * each to its largest programs, recounts its actions from audit between two local midnights, and
 * drops days without activity. The upload and the preview share this path. Nothing here moves the
 * sent marker, so building a report uses up no days.
 */
#include "kiv/hub/usage/usage_report.hpp"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/core/console_record.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {

namespace {

using ordered = nlohmann::ordered_json;

// Only the control characters go: a report keeps texts as the PCs gave them,
// spaces included (an empty maker and model count as " ").
std::string without_control_chars(std::string_view text) {
    std::u32string kept;
    for (char32_t c : code_points(make_valid_utf8(text))) {
        if (!is_control(c)) kept.push_back(c);
    }
    return to_utf8(kept);
}

// The instant local midnight begins the date; the earlier of two, none
// when the clock skips it.
std::optional<std::int64_t> local_midnight(int year, int month, int day) {
    std::optional<std::int64_t> best;
    // mktime needs to be told whether summer time holds, so both answers are tried. When the clock
    // goes back over midnight both can be right, and the earlier one is kept.
    for (int dst : {0, 1}) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_isdst = dst;
        const std::time_t at = std::mktime(&t);
        if (at == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        if (!localtime_r(&at, &back)) continue;
        // A wrong guess shifts the time, for instance to 23:00 the day before, and an impossible
        // date such as 02-30 normalises to another; reading the instant back exposes both.
        if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != 0 ||
            back.tm_min != 0 || back.tm_sec != 0) {
            continue;
        }
        if (!best || at < *best) best = at;
    }
    return best;
}

bool on_or_after(const std::tm& t, int year, int month, int day) {
    const int y = t.tm_year + 1900, m = t.tm_mon + 1, d = t.tm_mday;
    if (y != year) return y > year;
    if (m != month) return m > month;
    return d >= day;
}

// The first second whose local date is the given one, for a date whose
// midnight the clock skips: the moment it jumps. The zone's offsets stay
// well within a day of UTC, so two days either side of the date's UTC
// midnight bracket that moment, and the local date only grows in between.
std::optional<std::int64_t> first_second_of(int year, int month, int day) {
    std::tm naive{};
    naive.tm_year = year - 1900;
    naive.tm_mon = month - 1;
    naive.tm_mday = day;
    const std::time_t utc_midnight = timegm(&naive);
    auto reached = [&](std::time_t at) {
        std::tm local{};
        return localtime_r(&at, &local) && on_or_after(local, year, month, day);
    };
    std::time_t before = utc_midnight - 2 * 86'400, after = utc_midnight + 2 * 86'400;
    if (reached(before) || !reached(after)) return std::nullopt;
    // Halving keeps before on an earlier date and after on the wanted one or later, so the loop
    // ends with after as the first such second. Four days of seconds take about 19 rounds.
    while (after - before > 1) {
        const std::time_t middle = before + (after - before) / 2;
        (reached(middle) ? after : before) = middle;
    }
    return after;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> local_day_span(const std::string& key) {
    int year = 0, month = 0, day = 0;
    if (std::sscanf(key.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3) return std::nullopt;
    std::tm next{};
    next.tm_year = year - 1900;
    next.tm_mon = month - 1;
    // timegm carries an overflowing day into the next month or year: 2024-02-29 gives day 30,
    // which becomes 2024-03-01. Working in UTC keeps clock changes out of this step.
    next.tm_mday = day + 1;
    const std::time_t normalised = timegm(&next);
    std::tm date{};
    if (!gmtime_r(&normalised, &date)) return std::nullopt;
    auto start = local_midnight(year, month, day);
    if (!start) return std::nullopt;
    // A skipped midnight of the next day still ends this one, where the
    // clock jumps into the next date.
    auto end = local_midnight(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    if (!end) end = first_second_of(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    if (!end) return std::nullopt;
    // Milliseconds, with the end already belonging to the next day. A day on which the clock
    // changes by an hour spans 82,800,000 or 90,000,000 instead of 86,400,000.
    return std::pair{*start * 1000, *end * 1000};
}

namespace {

void count_actions(Hub& hub, StoredDay& day) {
    // Stored actions are not used, because audit is the source. A query that fails, even halfway,
    // leaves the day with no actions and not with part of them.
    day.actions.clear();
    auto span = local_day_span(day.day);
    if (!span) return;
    std::map<std::string, ActionCount> actions;
    auto lock = hub.store->lock();
    auto stmt = lock->prepare(
        "SELECT action, COUNT(*), SUM(sent), SUM(ok) FROM audit\n"
        "             WHERE at >= ?1 AND at < ?2 GROUP BY action ORDER BY action");
    if (!stmt) return;
    stmt->bind(1, span->first).bind(2, span->second);
    for (;;) {
        auto row = stmt->step();
        if (!row) return;
        if (!*row) break;
        actions[stmt->column_text(0)] = ActionCount{static_cast<std::uint32_t>(stmt->column_int(1)),
                                                    static_cast<std::uint32_t>(stmt->column_int(2)),
                                                    static_cast<std::uint32_t>(stmt->column_int(3))};
    }
    day.actions = std::move(actions);
}

void keep_largest_programs(StoredDay& day) {
    if (day.programs.size() <= report_programs_max) return;
    std::vector<std::pair<std::string, std::uint32_t>> sorted(day.programs.begin(), day.programs.end());
    // The list arrives in name order and the sort is stable, so equal counts keep that order. With
    // room for two, a 5, b 9 and c 5 leave b and a.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    sorted.resize(report_programs_max);
    day.programs = std::map<std::string, std::uint32_t>(sorted.begin(), sorted.end());
}

// minutes_on and hub_starts do not count, so a day on which the hub merely ran is left out of the
// report. Call it after count_actions, since the actions matter here.
bool has_activity(const StoredDay& day) {
    return day.teacher_minutes || day.busy_minutes || day.pc_minutes || day.student_sessions || day.hands ||
           !day.actions.empty();
}

std::int32_t utc_offset_minutes(std::uint64_t at_ms) {
    const std::time_t at = static_cast<std::time_t>(at_ms / 1000);
    std::tm local{};
    if (!localtime_r(&at, &local)) return 0;
    // tm_gmtoff is in seconds, positive east of UTC: 19,800 becomes 330.
    return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

ordered count_map(const std::map<std::string, std::uint32_t>& counts) {
    ordered out = ordered::object();
    for (const auto& [key, count] : counts) out[key] = count;
    return out;
}

std::optional<std::string> search_file(const std::filesystem::path& path, const std::string& prefix) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        // The prefix must open the line, so NAME= does not match PRETTY_NAME=. The first match
        // wins and loses its quotes: VERSION_ID="9" gives 9.
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        std::erase(value, '"');
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, LoadedDay>> unreported_days(Hub& hub, std::uint64_t now_ms) {
    const auto since = get_setting(*hub.store, "usage_sent_day").value_or("");
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto lock = hub.store->lock();
        // Both bounds are strict. With 2024-03-01 sent and today 2024-03-04, the 2nd and 3rd come
        // back; today is still being counted.
        auto stmt = lock->prepare("SELECT day, data FROM usage_days WHERE day > ?1 AND day < ?2 ORDER BY day");
        if (!stmt) return {};
        const auto today = day_key(now_ms);
        stmt->bind(1, std::string_view(since)).bind(2, std::string_view(today));
        for (;;) {
            auto row = stmt->step();
            if (!row) return {};
            if (!*row) break;
            rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
        }
    }
    // Rows are oldest first, so this keeps the newest. The days cut here are not sent later,
    // because a successful upload moves the marker to the newest day.
    if (rows.size() > report_days_max) rows.erase(rows.begin(), rows.end() - report_days_max);
    std::vector<std::pair<std::string, LoadedDay>> out;
    for (auto& [key, data] : rows) {
        auto loaded = read_stored_day(data);
        // An unreadable row is passed over so that it does not hold back the other days.
        if (!loaded) continue;
        loaded->day.day = key;
        out.emplace_back(key, std::move(*loaded));
    }
    return out;
}

UsageReport build_usage_report(Hub& hub, std::uint64_t made_at, const OsReleaseFiles& os_files) {
    // Must come before unreported_days, which reads the stored rows and not the counters in
    // memory.
    flush_usage_day(hub);
    UsageReport report;
    report.made_at = made_at;
    for (auto& [key, loaded] : unreported_days(hub, made_at)) {
        StoredDay day = std::move(loaded.day);
        day.hours.resize(24, 0);
        keep_largest_programs(day);
        count_actions(hub, day);
        if (has_activity(day)) report.days.push_back(std::move(day));
    }
    // If the accounts cannot be listed, the report is still built, with both counts at their
    // defaults.
    if (auto accounts = list_accounts(*hub.store)) {
        for (const auto& account : *accounts) {
            if (account.role == protocol::Role::admin) ++report.admins;
            if (account.role == protocol::Role::teacher) ++report.teachers;
        }
    }
    report.lab = security::lab_id(security::cert_fingerprint(hub.ca.cert_der)).value_or("");
    report.utc_offset_minutes = utc_offset_minutes(made_at);
    report.lab_name = current_lab_name(hub);
    report.app_version = std::string(hub_version);
    report.app_os = operating_system_text(os_files);
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            const auto& view = record.view;
            // Known PCs count whether online or not; there is no presence test as in
            // count_usage_minute.
            ++report.pcs_total;
            if (view.student_app) ++report.pcs_student_app;
            ++report.pcs_os[without_control_chars(view.os)];
            ++report.pcs_versions[without_control_chars(view.agent_version)];
            if (view.hardware) {
                auto name = without_control_chars(view.hardware->maker + " " + view.hardware->model);
                if (!name.empty()) ++report.pcs_models[name];
            }
        }
    });
    return report;
}

std::string write_usage_report(const UsageReport& report, bool indented) {
    ordered days = ordered::array();
    for (const auto& day : report.days) {
        // Reuses the stored form so that a day has the same members in both places. The PC ids are
        // the exception: an empty set goes in and the member is removed, so the report carries
        // only the number in pcs_used.
        auto written = ordered::parse(write_stored_day(day, {}));
        written.erase("pcs");
        days.push_back(std::move(written));
    }
    ordered out = ordered::object();
    out["schema"] = report.schema;
    out["lab"] = report.lab;
    out["made_at"] = report.made_at;
    out["utc_offset_minutes"] = report.utc_offset_minutes;
    out["lab_name"] = report.lab_name;
    out["app"] = ordered{{"version", report.app_version}, {"os", report.app_os}};
    ordered pcs = ordered::object();
    pcs["total"] = report.pcs_total;
    pcs["student_app"] = report.pcs_student_app;
    pcs["os"] = count_map(report.pcs_os);
    pcs["versions"] = count_map(report.pcs_versions);
    pcs["models"] = count_map(report.pcs_models);
    out["pcs"] = std::move(pcs);
    out["accounts"] = ordered{{"admins", report.admins}, {"teachers", report.teachers}};
    out["days"] = std::move(days);
    return out.dump(indented ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> os_release_value(OsField which, const OsReleaseFiles& files) {
    // The fallback works per field, so name and version can come from different files.
    if (auto value = search_file(files.os_release, which == OsField::name ? "NAME=" : "VERSION_ID=")) return value;
    return search_file(files.lsb_release, which == OsField::name ? "DISTRIB_ID=" : "DISTRIB_RELEASE=");
}

std::string operating_system_text(const OsReleaseFiles& files) {
    const auto name = os_release_value(OsField::name, files);
    const auto version = os_release_value(OsField::version, files);
    std::string text = "Linux";
    // With name X and version 9 the text is Linux (X 9); version alone gives Linux (unknown 9),
    // name alone Linux (X), and neither just Linux.
    if (version) {
        text += " (" + name.value_or("unknown") + " " + *version + ")";
    } else if (name) {
        text += " (" + *name + ")";
    }
    return without_control_chars(text);
}

// Builds at the current time without marking anything as sent. A standard exception yields an
// empty text instead of reaching the caller.
std::string preview_usage_job(Hub& hub) {
    try {
        return write_usage_report(build_usage_report(hub, hub.now_ms()), true);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace kiv::hub
