/*
 * Counts what happens in the lab during the current local day and keeps one JSON row per day in
 * usage_days. Events, user changes and the minute tick take write access to one shared UsageDay
 * and call roll_usage_day before raising a counter, so that it lands on the right date. Hub starts
 * are saved at once; other counts wait in memory until the minute tick sees save_counter reach its
 * limit or the day rolls. After a restart the day's row is loaded and counting goes on from it.
 */
#include "kiv/hub/usage/usage_counters.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

const log::Logger& usage_log() {
    static const log::Logger logger{"kiv_hub::usage"};
    return logger;
}

std::tm local_time(std::uint64_t time_ms) {
    const auto seconds = static_cast<std::time_t>(time_ms / 1000);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

StoredDay fresh_day(std::string key) {
    StoredDay day;
    day.day = std::move(key);
    day.hours.assign(24, 0);
    return day;
}

// A member read as an unsigned 32-bit number; a wrong type or a number out of
// range spoils the row.
bool read_u32(const json& value, std::uint32_t& out) {
    if (!value.is_number_unsigned() && !value.is_number_integer()) return false;
    // is_number_integer is true for unsigned values too, so this test singles out signed ones,
    // where a negative is refused. Of the rest, 4294967295 fits and 4294967296 does not.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        if (value.get<std::int64_t>() < 0) return false;
    }
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool read_counter(const json& object, const char* name, std::uint32_t& out) {
    auto it = object.find(name);
    // A missing counter keeps its default, so a row without it still loads; a present but bad one
    // spoils the row.
    if (it == object.end()) return true;
    return read_u32(*it, out);
}

bool read_action(const json& value, ActionCount& out) {
    if (!value.is_object()) return false;
    for (const auto* name : {"times", "pcs", "ok"}) {
        if (!value.contains(name)) return false;
    }
    return read_u32(value["times"], out.times) && read_u32(value["pcs"], out.pcs) && read_u32(value["ok"], out.ok);
}

void save_with_store(Hub& hub, const UsageDay& usage) {
    // Before the first roll there is no date to file the counts under.
    if (usage.day.day.empty()) return;
    const auto data = write_stored_day(usage.day, usage.pcs_used);
    auto fail_with = [](const Error& error) {
        usage_log().warn("could not save the usage counts: " + log::escape_field(error.full_text()));
    };
    auto lock = hub.store->lock();
    // The row holds whole totals, not increments, so replacing it is enough, and after a failed
    // write the next save of the same day makes up for it.
    auto stmt = lock->prepare(
        "INSERT INTO usage_days (day, data) VALUES (?1, ?2)\n"
        "             ON CONFLICT(day) DO UPDATE SET data = excluded.data");
    if (!stmt) return fail_with(stmt.error());
    stmt->bind(1, std::string_view(usage.day.day)).bind(2, std::string_view(data));
    if (auto done = stmt->run(); !done) fail_with(done.error());
}

// Parses after the inner block has released the store lock. A missing row, a failed query and an
// unreadable row all come back as none, and roll_usage_day then starts a fresh day.
std::optional<LoadedDay> load_day(Hub& hub, const std::string& key) {
    std::optional<std::string> data;
    {
        auto lock = hub.store->lock();
        auto stmt = lock->prepare("SELECT data FROM usage_days WHERE day = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, std::string_view(key));
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        data = stmt->column_text(0);
    }
    return read_stored_day(*data);
}

void count_program(StoredDay& day, const std::string& name) {
    // Once the day holds programs_per_day_max names, new names are dropped while known ones go on
    // counting, which bounds the size of the row.
    auto it = day.programs.find(name);
    if (it != day.programs.end()) {
        ++it->second;
    } else if (day.programs.size() < programs_per_day_max) {
        day.programs.emplace(name, 1);
    }
}

}  // namespace

std::string day_key(std::uint64_t time_ms) {
    const auto tm = local_time(time_ms);
    char text[32];
    // Fixed width and zero padding, as in 2024-03-05, make text order equal date order; the
    // queries on usage_days compare keys that way.
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text, n);
}

unsigned local_hour(std::uint64_t time_ms) {
    const auto tm = local_time(time_ms);
    return static_cast<unsigned>(std::clamp(tm.tm_hour, 0, 23));
}

std::string program_name(std::string_view app_text) {
    // Without the separator find gives npos and substr keeps the whole text; "Editor · notes"
    // becomes "Editor".
    const auto cut = app_text.find(" \u00b7 ");
    const auto before = make_valid_utf8(app_text.substr(0, cut));
    std::u32string kept;
    for (char32_t c : code_points(trim_white_space(before))) {
        // Control characters are skipped before the length check, so they use up none of the
        // limit, which counts code points and not bytes.
        if (is_control(c)) continue;
        if (kept.size() == program_name_max) break;
        kept.push_back(c);
    }
    return std::string(trim_white_space(to_utf8(kept)));
}

std::string write_stored_day(const StoredDay& day, const std::set<std::string>& pcs) {
    ordered programs = ordered::object();
    for (const auto& [name, count] : day.programs) programs[name] = count;
    ordered actions = ordered::object();
    for (const auto& [name, a] : day.actions) actions[name] = ordered{{"times", a.times}, {"pcs", a.pcs}, {"ok", a.ok}};
    ordered out = ordered::object();
    out["day"] = day.day;
    out["minutes_on"] = day.minutes_on;
    out["teacher_minutes"] = day.teacher_minutes;
    out["busy_minutes"] = day.busy_minutes;
    out["pc_minutes"] = day.pc_minutes;
    out["student_minutes"] = day.student_minutes;
    out["peak_pcs"] = day.peak_pcs;
    out["peak_students"] = day.peak_students;
    out["pcs_used"] = day.pcs_used;
    out["student_sessions"] = day.student_sessions;
    out["hands"] = day.hands;
    out["hub_starts"] = day.hub_starts;
    out["hours"] = day.hours;
    out["programs"] = std::move(programs);
    out["actions"] = std::move(actions);
    // The ids themselves are stored, not just their number, so that after a reload a PC seen
    // earlier that day is not counted twice.
    out["pcs"] = ordered(std::vector<std::string>(pcs.begin(), pcs.end()));
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absent members are accepted, but a single value of the wrong type or range rejects the whole
// row, so callers do not get half a day.
std::optional<LoadedDay> read_stored_day(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& o = *parsed;
    LoadedDay out;
    StoredDay& d = out.day;
    // Values are appended below, so the list must start empty. It may not end up with 24 entries;
    // roll_usage_day and build_usage_report resize it.
    d.hours.clear();
    if (auto it = o.find("day"); it != o.end()) {
        if (!it->is_string()) return std::nullopt;
        d.day = it->get<std::string>();
    }
    const std::pair<const char*, std::uint32_t*> counters[] = {
        {"minutes_on", &d.minutes_on},       {"teacher_minutes", &d.teacher_minutes},
        {"busy_minutes", &d.busy_minutes},   {"pc_minutes", &d.pc_minutes},
        {"student_minutes", &d.student_minutes}, {"peak_pcs", &d.peak_pcs},
        {"peak_students", &d.peak_students}, {"pcs_used", &d.pcs_used},
        {"student_sessions", &d.student_sessions}, {"hands", &d.hands},
        {"hub_starts", &d.hub_starts}};
    for (const auto& [name, field] : counters) {
        if (!read_counter(o, name, *field)) return std::nullopt;
    }
    if (auto it = o.find("hours"); it != o.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& h : *it) {
            std::uint32_t n = 0;
            if (!read_u32(h, n)) return std::nullopt;
            d.hours.push_back(n);
        }
    }
    if (auto it = o.find("programs"); it != o.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [name, count] : it->items()) {
            std::uint32_t n = 0;
            if (!read_u32(count, n)) return std::nullopt;
            d.programs[name] = n;
        }
    }
    if (auto it = o.find("actions"); it != o.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [name, value] : it->items()) {
            ActionCount a;
            if (!read_action(value, a)) return std::nullopt;
            d.actions[name] = a;
        }
    }
    if (auto it = o.find("pcs"); it != o.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& id : *it) {
            if (!id.is_string()) return std::nullopt;
            out.pcs.insert(id.get<std::string>());
        }
    }
    return out;
}

// Call with write access to usage held. last_user is left alone, so a student who stays signed in
// past midnight does not start a new session.
void roll_usage_day(Hub& hub, UsageDay& usage, std::uint64_t now_ms) {
    auto key = day_key(now_ms);
    if (key == usage.day.day) return;
    // The old day must be saved before usage is overwritten, since its latest counts may exist
    // only in memory.
    save_usage_day(hub, usage);
    if (auto loaded = load_day(hub, key)) {
        usage.day = std::move(loaded->day);
        usage.day.day = key;
        usage.day.hours.resize(24, 0);
        usage.pcs_used = std::move(loaded->pcs);
    } else {
        usage.day = fresh_day(key);
        usage.pcs_used.clear();
    }
    // The day in memory now matches its stored row or is fresh, so no counts wait to be saved.
    usage.save_counter = 0;
}

void save_usage_day(Hub& hub, UsageDay& usage) { save_with_store(hub, usage); }

UsageCounters& usage_counters(Hub& hub) {
    return hub.usage.get([] { return std::make_shared<UsageCounters>(); });
}

void count_usage_event(Hub& hub, UsageEvent event) {
    const auto now = hub.now_ms();
    usage_counters(hub).usage.write([&](UsageDay& usage) {
        roll_usage_day(hub, usage, now);
        switch (event) {
            case UsageEvent::hand_raised:
                ++usage.day.hands;
                ++usage.save_counter;
                break;
            case UsageEvent::hub_start:
                ++usage.day.hub_starts;
                save_usage_day(hub, usage);
                usage.save_counter = 0;
                break;
        }
    });
}

void count_hub_start(Hub& hub) { count_usage_event(hub, UsageEvent::hub_start); }

void note_pc_user(Hub& hub, const std::string& device_id, const std::optional<std::string>& user) {
    const auto now = hub.now_ms();
    usage_counters(hub).usage.write([&](UsageDay& usage) {
        auto& last = usage.last_user[device_id];
        // A session starts when a user appears or replaces another. For one PC the sequence none,
        // A, A, none, A counts two sessions, because last is updated even when nothing is counted.
        const bool counts = user && (!last || *last != *user);
        last = user;
        if (!counts) return;
        roll_usage_day(hub, usage, now);
        ++usage.day.student_sessions;
        ++usage.save_counter;
    });
}

void count_usage_minute(Hub& hub) {
    const auto now = hub.now_ms();

    bool signed_in = false;
    hub.consoles.read([&](const auto& consoles) {
        for (const auto& [id, slot] : consoles) {
            std::optional<std::string> token;
            {
                // The token is copied so that user_lock is released before the session lookup.
                std::shared_lock user(slot->user_lock);
                if (slot->user) token = slot->user->token;
            }
            if (token && hub.auth->find_session(*token)) {
                signed_in = true;
                break;
            }
        }
    });

    std::uint32_t online = 0;
    std::uint32_t students = 0;
    std::vector<std::string> used;
    std::vector<std::string> programs;
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            if (record.view.presence != protocol::Presence::online) continue;
            ++online;
            if (!record.view.user) continue;
            ++students;
            used.push_back(id);
            if (record.view.app) {
                if (auto name = program_name(*record.view.app); !name.empty()) programs.push_back(std::move(name));
            }
        }
    });

    const auto hour = local_hour(now);
    usage_counters(hub).usage.write([&](UsageDay& usage) {
        roll_usage_day(hub, usage, now);
        auto& day = usage.day;
        ++day.minutes_on;
        if (signed_in) ++day.teacher_minutes;
        // PC and student minutes add one per PC: with 3 online and 2 of them in use, pc_minutes
        // grows by 3, student_minutes by 2 and busy_minutes by 1.
        day.pc_minutes += online;
        day.peak_pcs = std::max(day.peak_pcs, online);
        day.student_minutes += students;
        day.peak_students = std::max(day.peak_students, students);
        if (students > 0) {
            ++day.busy_minutes;
            day.hours.resize(24, 0);
            ++day.hours[hour];
        }
        // A name is listed once per PC that shows it, so two PCs on one program add 2.
        for (const auto& name : programs) count_program(day, name);
        usage.pcs_used.insert(used.begin(), used.end());
        // Distinct PCs over the day, taken from the set; adding up the PCs in use each minute
        // would count the same one again.
        day.pcs_used = static_cast<std::uint32_t>(usage.pcs_used.size());
        if (++usage.save_counter >= minutes_between_saves) {
            save_usage_day(hub, usage);
            usage.save_counter = 0;
        }
    });
}

}  // namespace kiv::hub
