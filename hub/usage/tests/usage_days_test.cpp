/*
 * Checks how a hub counts its daily usage: which local day and hour an instant belongs to, what
 * one counted minute adds, when the counts reach the database, and how stored rows are written and
 * read back. The tests set up a hub on disk, move its manual clock, call the counting functions
 * directly and then compare the day in memory with the stored row. The two may differ between
 * saves, and several tests rely on that. Reopening the hub plays the part of a restart, after
 * which only saved counts remain.
 */
#include <cstdlib>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using testing::TempDir;

// The process time zone for one test.
class ZoneGuard {
public:
    // The old value is copied into a string, because the pointer from getenv need not stay valid
    // once setenv changes the variable. Guards can be nested, as each puts back the zone it found.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again and not set to "", because an empty TZ means
    // UTC and not the system's zone.
    ~ZoneGuard() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// timegm reads the fields as UTC whatever zone is in force, so the expected instants do not move
// with the ZoneGuard under test.
std::uint64_t utc_ms(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<std::uint64_t>(::timegm(&tm)) * 1000;
}

// 2026-03-10 09:00 in Phnom Penh.
constexpr std::uint64_t morning = 1'773'108'000'000;

struct HubOnDisk {
    explicit HubOnDisk(std::uint64_t start = morning) : clock(std::make_shared<ManualClock>(start)) { reopen(); }
    // The old hub is dropped first, so that the new one opens the same directory after it. The
    // clock is shared and keeps its time. Every reopening counts and saves one more start.
    void reopen() {
        hub.reset();
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        auto opened = open_hub(std::move(config));
        ASSERT_TRUE(opened) << opened.error().full_text();
        hub = *opened;
        count_hub_start(*hub);
    }
    // The stored row of a day, read as the hub reads it.
    std::optional<LoadedDay> row(const std::string& key) {
        // Reads the table and not the memory, so counts made since the last save are missing here.
        // A day without a row and a row that cannot be read both give nullopt.
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("SELECT data FROM usage_days WHERE day = ?1");
        EXPECT_TRUE(stmt);
        stmt->bind(1, std::string_view(key));
        auto step = stmt->step();
        if (!step || !*step) return std::nullopt;
        return read_stored_day(stmt->column_text(0));
    }
    // Stores any text, valid or not. The running hub keeps its day in memory, so a planted row
    // takes effect only after reopen().
    void put_row(const std::string& key, const std::string& data) {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("INSERT OR REPLACE INTO usage_days (day, data) VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        stmt->bind(1, std::string_view(key)).bind(2, std::string_view(data));
        ASSERT_TRUE(stmt->run());
    }
    // Returns a copy, so later counting does not change a day that a test already holds.
    StoredDay today() {
        return usage_counters(*hub).usage.read([](const UsageDay& usage) { return usage.day; });
    }

    // Declared first so that the zone is in force before the hub opens and is put back only after
    // the hub and its directory are gone.
    ZoneGuard zone{"Asia/Phnom_Penh"};
    TempDir dir;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Hub> hub;
};

DeviceRecord pc(const std::string& id, protocol::Presence presence, std::optional<std::string> user,
                std::optional<std::string> app = std::nullopt) {
    DeviceRecord r;
    r.view.id = id;
    r.view.hostname = id;
    r.view.presence = presence;
    r.view.user = std::move(user);
    r.view.app = std::move(app);
    return r;
}

// With a token the slot names a teacher even if no such session exists. That lets a test tell a
// console with a live session from one that merely has a user.
void add_console(Hub& hub, std::optional<std::string> token) {
    auto slot = std::make_shared<UserSlot>();
    if (token) slot->user = ConsoleUser{*token, "ada", protocol::Role::teacher};
    hub.consoles.write([&](auto& consoles) { consoles.emplace(hub.connection_counter++, std::move(slot)); });
}

// Phnom Penh is 7 hours ahead of UTC, so 16:59 is 23:59 there and 17:00 already belongs to the
// next day. In Berlin one minute leads from 01:59 to 03:00 in March, so hour 2 does not occur on
// that day.
TEST(UsageDays, DayKeyAndHourFollowTheZoneInForce) {
    struct Case {
        const char* zone;
        std::uint64_t at;
        const char* key;
        unsigned hour;
    };
    const std::vector<Case> cases = {
        {"Asia/Phnom_Penh", utc_ms(2026, 3, 1, 16, 59), "2026-03-01", 23},
        {"Asia/Phnom_Penh", utc_ms(2026, 3, 1, 17, 0), "2026-03-02", 0},
        {"Asia/Phnom_Penh", utc_ms(2026, 12, 31, 20, 30), "2027-01-01", 3},
        // Berlin moves from +1 to +2 at 01:00 UTC on 29 March 2026.
        {"Europe/Berlin", utc_ms(2026, 3, 29, 0, 59), "2026-03-29", 1},
        {"Europe/Berlin", utc_ms(2026, 3, 29, 1, 0), "2026-03-29", 3},
        {"Europe/Berlin", utc_ms(2026, 3, 28, 22, 59), "2026-03-28", 23},
        {"Europe/Berlin", utc_ms(2026, 6, 30, 22, 30), "2026-07-01", 0},
        // And back at 01:00 UTC on 25 October: 02:30 happens twice.
        {"Europe/Berlin", utc_ms(2026, 10, 25, 0, 30), "2026-10-25", 2},
        {"Europe/Berlin", utc_ms(2026, 10, 25, 1, 30), "2026-10-25", 2},
        {"Europe/Berlin", utc_ms(2026, 10, 25, 22, 59), "2026-10-25", 23},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.zone);
        EXPECT_EQ(day_key(c.at), c.key) << c.zone << " " << c.at;
        EXPECT_EQ(local_hour(c.at), c.hour) << c.zone << " " << c.at;
    }
}

// The name is the text before the first dot that has spaces around it, without control characters,
// trimmed and cut to 40 characters. Characters are counted and not bytes: two Khmer letters leave
// room for 38 more. Trimming also follows the cut: 39 letters, a space and a z are cut after the
// space, which then goes too.
TEST(UsageDays, ProgramNamesFromAppTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Firefox \u00b7 Lesson 4 \u00b7 notes", "Firefox"},
        {"  Writer  ", "Writer"},
        {"Libre\tOffice", "LibreOffice"},
        {"\t\x01  \x7f", ""},
        {"a\u0085b\u009fc", "abc"},
        {std::string(60, 'x'), std::string(40, 'x')},
        {"\u1780\u17b6" + std::string(45, 'k'), "\u1780\u17b6" + std::string(38, 'k')},
        {std::string(39, 'y') + " z", std::string(39, 'y')},
        {"Firefox\u00b7Page", "Firefox\u00b7Page"},
        {" \u00b7 title only", ""},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(program_name(text), name) << text;
}

TEST(UsageDays, OneMinuteCounts) {
    struct Case {
        const char* name;
        std::function<void(HubOnDisk&)> setup;
        std::function<void(const StoredDay&)> check;
    };
    using P = protocol::Presence;
    const std::vector<Case> cases = {
        {"nobody", [](HubOnDisk&) {},
         [](const StoredDay& d) {
             EXPECT_EQ(d.minutes_on, 1u);
             EXPECT_EQ(d.teacher_minutes, 0u);
             EXPECT_EQ(d.busy_minutes, 0u);
             EXPECT_EQ(d.hours, std::vector<std::uint32_t>(24, 0));
         }},
        {"signed-in console counts, whatever comes before it",
         [](HubOnDisk& h) {
             // Two consoles that must not count come first, so a search that gave up at the first
             // console would miss the signed-in one.
             add_console(*h.hub, std::nullopt);
             add_console(*h.hub, "not-a-session");
             add_console(*h.hub, h.hub->auth->create_session("ada", protocol::Role::teacher));
         },
         [](const StoredDay& d) { EXPECT_EQ(d.teacher_minutes, 1u); }},
        {"expired session does not count",
         [](HubOnDisk& h) {
             add_console(*h.hub, h.hub->auth->create_session("ada", protocol::Role::admin));
             h.clock->advance_ms(session_lifetime_ms + 1);
         },
         [](const StoredDay& d) {
             EXPECT_EQ(d.teacher_minutes, 0u);
             EXPECT_EQ(d.minutes_on, 1u);
         }},
        {"PCs by presence and user",
         [](HubOnDisk& h) {
             // PCs a, b, c and f are online, which makes 4. Of these a, b and f report a user,
             // since an empty name still counts as one, which makes 3. Programs count only for PCs
             // with a user, so c adds none, and the text of f has nothing left after cleaning.
             // That leaves Firefox with 2.
             h.hub->devices.put(pc("a", P::online, "sok", "Firefox \u00b7 Maths"));
             h.hub->devices.put(pc("b", P::online, "dara", "Firefox \u00b7 Khmer"));
             h.hub->devices.put(pc("c", P::online, std::nullopt, "Writer"));
             h.hub->devices.put(pc("d", P::offline, "vanna", "Writer"));
             h.hub->devices.put(pc("e", P::missing, "vanna", "Writer"));
             h.hub->devices.put(pc("f", P::online, "", "\t\x01 "));
         },
         [](const StoredDay& d) {
             EXPECT_EQ(d.pc_minutes, 4u);
             EXPECT_EQ(d.peak_pcs, 4u);
             EXPECT_EQ(d.student_minutes, 3u);
             EXPECT_EQ(d.peak_students, 3u);
             EXPECT_EQ(d.busy_minutes, 1u);
             EXPECT_EQ(d.pcs_used, 3u);
             EXPECT_EQ(d.hours[9], 1u);  // 09:00 in Phnom Penh
             EXPECT_EQ(d.programs, (std::map<std::string, std::uint32_t>{{"Firefox", 2}}));
         }},
        {"a full programs map counts only names it has",
         [](HubOnDisk& h) {
             usage_counters(*h.hub).usage.write([](UsageDay& usage) {
                 // Fills the map with 200 names from p1000 to p1199. A new name then finds no
                 // room, while p1000 still rises from 1 to 2.
                 for (int i = 0; i < 200; ++i) usage.day.programs["p" + std::to_string(1000 + i)] = 1;
             });
             h.hub->devices.put(pc("a", P::online, "sok", "Brand new"));
             h.hub->devices.put(pc("b", P::online, "dara", "p1000"));
         },
         [](const StoredDay& d) {
             EXPECT_EQ(d.programs.size(), 200u);
             EXPECT_FALSE(d.programs.contains("Brand new"));
             EXPECT_EQ(d.programs.at("p1000"), 2u);
             EXPECT_EQ(d.pc_minutes, 2u);
             EXPECT_EQ(d.student_minutes, 2u);
         }},
        {"short hours list is made 24 long",
         [](HubOnDisk& h) {
             // Hour 9 lies outside a list of three, so the list has to grow before the minute can
             // be added. The values already there are kept.
             usage_counters(*h.hub).usage.write([](UsageDay& usage) { usage.day.hours.assign(3, 7); });
             h.hub->devices.put(pc("a", P::online, "sok"));
         },
         [](const StoredDay& d) {
             ASSERT_EQ(d.hours.size(), 24u);
             EXPECT_EQ(d.hours[0], 7u);
             EXPECT_EQ(d.hours[9], 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubOnDisk h;
        c.setup(h);
        count_usage_minute(*h.hub);
        c.check(h.today());
    }
}

// The first reading already finds a row, with 0 minutes, because the hub's start stored one. After
// that only the fifth and the tenth minute change it.
TEST(UsageDays, SavesEveryFifthMinuteAndAtEachChangeOfDay) {
    HubOnDisk h;
    const auto today = day_key(morning);
    std::vector<std::uint32_t> stored;
    for (int i = 0; i < 10; ++i) {
        count_usage_minute(*h.hub);
        stored.push_back(h.row(today)->day.minutes_on);
    }
    EXPECT_EQ(stored, (std::vector<std::uint32_t>{0, 0, 0, 0, 5, 5, 5, 5, 5, 10}));

    // Three more minutes, then the next local day: the old row holds them.
    for (int i = 0; i < 3; ++i) count_usage_minute(*h.hub);
    EXPECT_EQ(h.row(today)->day.minutes_on, 10u);
    // Counting the first minute of the new day first saves the old one with its 10 + 3 minutes,
    // and then starts again at 1.
    h.clock->advance_ms(86'400'000);
    count_usage_minute(*h.hub);
    EXPECT_EQ(h.row(today)->day.minutes_on, 13u);
    EXPECT_EQ(h.today().day, day_key(morning + 86'400'000));
    EXPECT_EQ(h.today().minutes_on, 1u);

    // A flush saves without changing the day.
    flush_usage_day(*h.hub);
    EXPECT_EQ(h.row(day_key(morning + 86'400'000))->day.minutes_on, 1u);

    // A failed save keeps the counts in memory and resets the counter.
    {
        // The block ends the lock before the counting goes on, since a save needs the store as
        // well. Without the table every save fails.
        auto lock = h.hub->store->lock();
        ASSERT_TRUE(lock->exec("DROP TABLE usage_days"));
    }
    CapturedStdout out;
    for (int i = 0; i < 5; ++i) count_usage_minute(*h.hub);
    const auto log = out.text();
    out.restore();
    EXPECT_NE(log.find("could not save the usage counts: "), std::string::npos) << log;
    EXPECT_NE(log.find("kiv_hub::usage"), std::string::npos) << log;
    // One minute from before the table was dropped and five after it: the failed save lost none of
    // them.
    EXPECT_EQ(h.today().minutes_on, 6u);
    EXPECT_EQ(usage_counters(*h.hub).usage.copy().save_counter, 0u);
}

TEST(UsageDays, HubStartsAndRaisedHands) {
    HubOnDisk h;
    const auto today = day_key(morning);
    // The start is saved at once and does not wait for the fifth minute.
    EXPECT_EQ(h.row(today)->day.hub_starts, 1u);
    count_usage_event(*h.hub, UsageEvent::hand_raised);
    count_usage_event(*h.hub, UsageEvent::hand_raised);
    EXPECT_EQ(h.today().hands, 2u);
    EXPECT_EQ(h.row(today)->day.hands, 0u);  // hands wait for the next save
    h.reopen();
    // The second start loads today's row (hands were lost with the process)
    // and counts on it.
    EXPECT_EQ(h.row(today)->day.hub_starts, 2u);
    EXPECT_EQ(h.today().hub_starts, 2u);
    count_usage_minute(*h.hub);
    EXPECT_EQ(h.today().minutes_on, 1u);
}

TEST(UsageDays, StudentSessionsFromReportedUsers) {
    using U = std::optional<std::string>;
    // A session begins when a PC reports a user that differs from its previous report. No user in
    // between ends the session, so the same name counts again afterwards. Names are compared with
    // regard to case, and an empty name is a user like any other.
    struct Case {
        std::vector<U> reports;
        std::uint32_t sessions;
    };
    const std::vector<Case> cases = {
        {{"sok", "sok"}, 1},
        {{"sok", std::nullopt, "sok"}, 2},
        {{"sok", "dara", "sok"}, 3},
        {{"sok", "Sok"}, 2},
        {{std::nullopt, std::nullopt}, 0},
        {{"", ""}, 1},
    };
    for (const auto& c : cases) {
        HubOnDisk h;
        for (const auto& user : c.reports) note_pc_user(*h.hub, "pc-1", user);
        EXPECT_EQ(h.today().student_sessions, c.sessions) << ::testing::PrintToString(c.reports);
    }

    // Across midnight the same user is not counted again; another PC is.
    HubOnDisk h;
    note_pc_user(*h.hub, "pc-1", "sok");
    h.clock->advance_ms(86'400'000);
    note_pc_user(*h.hub, "pc-1", "sok");
    note_pc_user(*h.hub, "pc-2", "sok");
    // The last user of each PC is remembered beyond the change of day, so pc-1 adds nothing to the
    // new day and the 1 comes from pc-2.
    EXPECT_EQ(h.today().student_sessions, 1u);
    EXPECT_EQ(h.today().day, day_key(morning + 86'400'000));
}

TEST(UsageDays, StoredJsonIsExact) {
    StoredDay day;
    day.day = "2026-03-10";
    day.minutes_on = 61;
    day.teacher_minutes = 30;
    day.busy_minutes = 20;
    day.pc_minutes = 400;
    day.student_minutes = 300;
    day.peak_pcs = 25;
    day.peak_students = 24;
    day.pcs_used = 2;
    day.student_sessions = 3;
    day.hands = 4;
    day.hub_starts = 1;
    day.hours.assign(24, 0);
    day.hours[9] = 20;
    // Inserted out of order on purpose: the maps sort by bytes, so Firefox comes before Writer and
    // the lower-case name comes last, with its quotes escaped.
    day.programs = {{"Writer", 5}, {"Firefox", 7}, {"say \"hi\"", 1}};
    day.actions = {{"lock", {2, 40, 39}}, {"add_user", {1, 0, 0}}};
    // The ids are not part of StoredDay; they are passed beside it and written as the last member.
    // The day itself holds only their number.
    const std::set<std::string> pcs = {"pc-b", "pc-a"};
    const std::string golden =
        R"({"day":"2026-03-10","minutes_on":61,"teacher_minutes":30,"busy_minutes":20,"pc_minutes":400,)"
        R"("student_minutes":300,"peak_pcs":25,"peak_students":24,"pcs_used":2,"student_sessions":3,"hands":4,)"
        R"("hub_starts":1,"hours":[0,0,0,0,0,0,0,0,0,20,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
        R"("programs":{"Firefox":7,"Writer":5,"say \"hi\"":1},)"
        R"("actions":{"add_user":{"times":1,"pcs":0,"ok":0},"lock":{"times":2,"pcs":40,"ok":39}},)"
        R"("pcs":["pc-a","pc-b"]})";
    EXPECT_EQ(write_stored_day(day, pcs), golden);
    auto back = read_stored_day(golden);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->day, day);
    EXPECT_EQ(back->pcs, pcs);
}

TEST(UsageDays, UnreadableRowsStartTheDayAtZero) {
    // One bad member makes the whole row unreadable, even when the rest is fine. 4294967296 is
    // 2^32, one more than a 32-bit count can hold. Repeated names are refused inside nested
    // objects too, and an action must have all three of its numbers.
    const std::vector<std::string> unreadable = {
        R"({"minutes_on":5,"minutes_on":6})",
        R"({"minutes_on":"5"})",
        R"({"minutes_on":4294967296})",
        R"({"minutes_on":-1})",
        R"({"minutes_on":1.5})",
        R"({"hours":[1,"2"]})",
        R"({"hours":{}})",
        R"({"programs":{"a":true}})",
        R"({"actions":{"lock":{"times":1,"pcs":2}}})",
        R"({"actions":{"lock":{"times":1,"pcs":2,"ok":3,"ok":3}}})",
        R"({"pcs":["a",1]})",
        R"({"day":7})",
        R"([1,2])",
        R"({"minutes_on":5)",
        "",
    };
    for (const auto& text : unreadable) EXPECT_FALSE(read_stored_day(text)) << text;

    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        HubOnDisk h;
        const auto today = day_key(morning);
        h.put_row(today, text);
        h.reopen();
        auto day = h.today();
        EXPECT_EQ(day.minutes_on, 0u);
        // A readable row would have made this the second start. The 1 shows that nothing of the
        // planted row was taken over.
        EXPECT_EQ(day.hub_starts, 1u);
        EXPECT_EQ(day.hours, std::vector<std::uint32_t>(24, 0));
        auto row = h.row(today);  // the start's save replaced the row
        ASSERT_TRUE(row);
        EXPECT_EQ(row->day.hub_starts, 1u);
    }

    // Missing members read as zero; the row's key replaces the day; hours
    // are cut to 24; unknown members are ignored.
    HubOnDisk h;
    const auto today = day_key(morning);
    // The list runs past 24 entries and ends in a 9, so 24 ones at the end prove that the tail was
    // cut off.
    h.put_row(today, R"({"day":"1999-01-01","minutes_on":7,"hours":[)" + std::string("1,1,1,1,1,1,1,1,1,1,") +
                         "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,9" + R"(],"extra":{"x":[1]}})");
    h.reopen();
    auto day = h.today();
    EXPECT_EQ(day.day, today);
    EXPECT_EQ(day.minutes_on, 7u);
    // The planted row has no count of starts, so it begins at 0 and the reopening makes it 1.
    EXPECT_EQ(day.hub_starts, 1u);
    EXPECT_EQ(day.hours, std::vector<std::uint32_t>(24, 1));
    EXPECT_TRUE(usage_counters(*h.hub).usage.copy().pcs_used.empty());
}

}  // namespace
}  // namespace kiv::hub
