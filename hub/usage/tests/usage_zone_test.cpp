// The report's local days and exact texts in the zone ctest gives this run
// (TZ through the test's environment; glibc reads it once per process).

#include <time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <shared_mutex>

#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/hub/usage/usage_report.hpp"
#include "kiv/security/fingerprint.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::TempDir;

// With TZ unset the result matches none of the zones in the tables, and the tests skip.
std::string zone() {
    const char* tz = std::getenv("TZ");
    return tz ? tz : "";
}

// "2024-03-09T05:00" in UTC, as ms.
std::int64_t utc_ms(const std::string& text) {
    // Zeroed first, because the text has no seconds and sscanf leaves that field alone.
    std::tm t{};
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min);
    // std::tm counts years from 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC whatever TZ says, where mktime would apply the zone under
    // test. "2024-03-09T05:00" gives 1709960400000.
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

// A hub whose clock stands at a chosen instant, with helpers to seed past days and past audit
// entries. The directory is declared before the hub, so it outlives the hub's member.
struct ZoneLab {
    TempDir dir;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Hub> hub;

    // The clock is set before the hub opens, so the hub start is counted at the chosen instant
    // too. A failed open leaves hub null for the test to assert on.
    ZoneLab(std::uint64_t now, std::string lab_name = "Computer Lab 1") {
        clock = std::make_shared<ManualClock>(now);
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        config.lab_name = std::move(lab_name);
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        if (opened) {
            hub = *opened;
            count_hub_start(*hub);  // as the served hub counts its start
        }
    }
    // Writes the day row directly and replaces one already there. The PC ids are stored beside the
    // counters and are empty unless a test passes some.
    void store_day(const StoredDay& day, const std::set<std::string>& pcs = {}) {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("INSERT OR REPLACE INTO usage_days (day, data) VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        const auto data = write_stored_day(day, pcs);
        stmt->bind(1, std::string_view(day.day)).bind(2, std::string_view(data));
        ASSERT_TRUE(stmt->run());
    }
    // Entries are stamped from the clock, so it is moved to at_ms for one append and then put
    // back. Callers can add entries in any order of time without disturbing the hub's present.
    void audit_at(std::int64_t at_ms, const std::string& action, std::uint32_t sent, std::uint32_t ok) {
        const auto now = clock->now_ms();
        clock->set_ms(static_cast<std::uint64_t>(at_ms));
        append_audit(*hub, "Ada (admin)", action, "every PC", sent, ok, std::nullopt);
        clock->set_ms(now);
    }
};

// Checks the span of each local day against fixed UTC instants, then checks that the report
// assigns audit entries by those same spans. Only the rows of the current zone are used, since a
// process keeps one zone.
TEST(UsageZones, LocalDaysAroundClockChanges) {
    struct Row {
        std::string zone, day;
        // Start inclusive, end exclusive. nullopt is for a day whose local midnight does not
        // exist.
        std::optional<std::pair<std::string, std::string>> span;  // UTC
    };
    // Days are not always 24 hours long. Berlin's 2026-03-29 runs from 23:00 to 22:00 UTC, 23
    // hours, and its 2026-10-25 from 22:00 to 23:00 UTC the next day, 25 hours. Phnom Penh has no
    // clock change in these rows, so both its days last 24.
    const std::vector<Row> rows{
        // The next day's midnight is skipped: this day ends where the clock jumps.
        {"America/Havana", "2024-03-09", std::pair{"2024-03-09T05:00", "2024-03-10T05:00"}},
        {"America/Havana", "2024-03-10", std::nullopt},
        {"America/Havana", "2024-03-11", std::pair{"2024-03-11T04:00", "2024-03-12T04:00"}},
        // Midnight comes twice: the earlier one.
        {"America/Havana", "2024-11-03", std::pair{"2024-11-03T04:00", "2024-11-04T05:00"}},
        {"Europe/Berlin", "2026-01-01", std::pair{"2025-12-31T23:00", "2026-01-01T23:00"}},
        {"Europe/Berlin", "2026-03-29", std::pair{"2026-03-28T23:00", "2026-03-29T22:00"}},
        {"Europe/Berlin", "2026-10-25", std::pair{"2026-10-24T22:00", "2026-10-25T23:00"}},
        {"Asia/Phnom_Penh", "2024-03-10", std::pair{"2024-03-09T17:00", "2024-03-10T17:00"}},
        {"Asia/Phnom_Penh", "2026-01-01", std::pair{"2025-12-31T17:00", "2026-01-01T17:00"}},
    };
    std::vector<Row> here;
    for (const auto& row : rows) {
        if (row.zone == zone()) here.push_back(row);
    }
    if (here.empty()) GTEST_SKIP() << "run by ctest once per zone, with TZ set";

    // Later than each row, so that all the days are over and can be reported.
    ZoneLab lab(static_cast<std::uint64_t>(utc_ms("2027-01-01T12:00")));
    ASSERT_TRUE(lab.hub);
    // Holds only the days that have a span; the expected actions are worked out from it below.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto& row : here) {
        SCOPED_TRACE(row.day);
        const auto span = local_day_span(row.day);
        if (!row.span) {
            EXPECT_EQ(span, std::nullopt);
        } else {
            ASSERT_TRUE(span);
            EXPECT_EQ(span->first, utc_ms(row.span->first));
            EXPECT_EQ(span->second, utc_ms(row.span->second));
            spans[row.day] = *span;
        }
        // Each day is stored with nothing counted; audit entries alone put it
        // in the report. Its first and last instants count, the next day's
        // first instant does not.
        StoredDay day;
        day.day = row.day;
        lab.store_day(day);
        if (row.span) {
            lab.audit_at(utc_ms(row.span->first), "first " + row.day, 1, 1);
            // One ms before the end is the last instant that still belongs to the day.
            lab.audit_at(utc_ms(row.span->second) - 1, "last " + row.day, 1, 1);
            lab.audit_at(utc_ms(row.span->second), "after " + row.day, 1, 1);
        }
    }
    const auto report = build_usage_report(*lab.hub, lab.clock->now_ms());
    std::map<std::string, std::map<std::string, ActionCount>> reported;
    // A day left out of the report has no key here, which the check for skipped midnights relies
    // on.
    for (const auto& day : report.days) reported[day.day] = day.actions;
    for (const auto& row : here) {
        SCOPED_TRACE(row.day);
        // The entry "after 2024-03-09" does fall on this local date in Havana, yet without a span
        // it is not assigned to it. With nothing counted either, the day is left out.
        if (!row.span) {
            EXPECT_FALSE(reported.count(row.day)) << "a day whose midnight is skipped has no actions";
            continue;
        }
        std::map<std::string, ActionCount> expected{{"first " + row.day, {1, 1, 1}}, {"last " + row.day, {1, 1, 1}}};
        // The "after" entry of one day is the first instant of the next, so it must be expected
        // wherever that next day is also a row. No two spans touch in the present rows; a Havana
        // row for 2024-03-12 would receive "after 2024-03-11".
        for (const auto& [other, span] : spans) {
            const auto after = span.second;
            if (after >= spans[row.day].first && after < spans[row.day].second) {
                expected["after " + other] = {1, 1, 1};
            }
        }
        // operator[] gives an empty map for a day the report lacks, so a missing day fails here as
        // well.
        EXPECT_EQ(reported[row.day], expected);
    }
}

// The report's exact text: both written forms from a seeded store.
TEST(UsageZones, GoldenTexts) {
    struct Zone {
        std::string name;
        // Each zone has its own instant for the same local time: 07:00 is 00:00 UTC in Phnom Penh,
        // 06:00 in Berlin and 12:00 in Havana.
        std::uint64_t made_at;  // 2026-01-02 07:00 local
        // Minutes east of UTC, kept as text because it is pasted into the expected JSON: 7 hours
        // give 420, and Havana's 5 hours west give -300.
        std::string offset;
    };
    const std::vector<Zone> zones{{"Asia/Phnom_Penh", 1767312000000, "420"},
                                  {"Europe/Berlin", 1767333600000, "60"},
                                  {"America/Havana", 1767355200000, "-300"}};
    // Points into zones, which lives to the end of the test. It stays null when TZ names none of
    // them.
    const Zone* here = nullptr;
    for (const auto& z : zones) {
        if (z.name == zone()) here = &z;
    }
    if (!here) GTEST_SKIP() << "run by ctest once per zone, with TZ set";

    ZoneLab lab(here->made_at, "Room 4");
    ASSERT_TRUE(lab.hub);
    // Makes 2026-01-01, the day seeded below, yesterday in each of the zones.
    ASSERT_EQ(day_key(here->made_at), "2026-01-02");
    ASSERT_TRUE(lab.hub->store->lock()->exec(
        "INSERT INTO users (name, role, pin_hash, created) VALUES ('Ada', 'admin', 'x', 1), "
        "('Sokha', 'teacher', 'x', 1), ('Vanna', 'teacher', 'x', 1)"));
    {
        lab.hub->devices.write([&](auto& devices) {
            struct Pc {
                std::string id, os, version;
                protocol::Hardware hardware;
                bool student_app;
            };
            // The first two PCs differ only in the third hardware field, which takes no part in
            // the model name, so they count as one model with 2. The empty strings of the third PC
            // give the model " ".
            for (const auto& pc : std::vector<Pc>{{"pc-a", "Windows 11", "1.2", {"Dell", "OptiPlex 7010", {}}, true},
                                                  {"pc-b", "Windows 11", "1.2", {"Dell", "OptiPlex 7010", "S1"}, true},
                                                  {"pc-c", "Linux Mint 21", "1.0", {"", "", {}}, false}}) {
                DeviceRecord record;
                record.view.id = pc.id;
                record.view.hostname = pc.id;
                record.view.os = pc.os;
                record.view.agent_version = pc.version;
                record.view.hardware = pc.hardware;
                record.view.student_app = pc.student_app;
                put_device(devices, std::move(record));
            }
        });
    }
    StoredDay day;
    day.day = "2026-01-01";
    day.minutes_on = 480;
    day.teacher_minutes = 45;
    day.busy_minutes = 40;
    day.pc_minutes = 900;
    day.student_minutes = 70;
    day.peak_pcs = 3;
    day.peak_students = 2;
    day.pcs_used = 2;
    day.student_sessions = 3;
    day.hands = 1;
    day.hub_starts = 1;
    // 24 zeros first, so that hours 8 and 9 stand at their own places in the written list.
    day.hours.assign(24, 0);
    day.hours[8] = 10;
    day.hours[9] = 30;
    day.programs = {{"Firefox", 50}, {"LibreOffice Writer", 20}};
    lab.store_day(day, {"pc-a", "pc-b"});
    const auto span = local_day_span("2026-01-01");
    ASSERT_TRUE(span);
    // The two "unlock" entries lie 1 ms before the day and exactly at its end, so neither may
    // show. The "lock" entries at the first and last ms add up to 2 times, 3 + 1 = 4 PCs and 2 + 1
    // = 3 ok.
    lab.audit_at(span->first - 1, "unlock", 9, 9);
    lab.audit_at(span->first, "lock", 3, 2);
    lab.audit_at(span->second - 1, "lock", 1, 1);
    lab.audit_at(span->second, "unlock", 9, 9);

    // Fixed release files keep the expected text independent of the machine the test runs on.
    TempDir os_dir;
    OsReleaseFiles os_files{os_dir.path() / "os-release", os_dir.path() / "lsb-release"};
    std::ofstream(os_files.os_release) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                          "VERSION_ID=\"12\"\n";
    const auto report = build_usage_report(*lab.hub, here->made_at, os_files);
    // The lab id is derived from the hub's own certificate, so it is computed here and pasted into
    // both expected texts. A failed derivation becomes an empty text and stops at the length
    // check.
    const auto lab_id = security::lab_id(security::cert_fingerprint(lab.hub->ca.cert_der)).value_or("");
    ASSERT_EQ(lab_id.size(), 32u);
    EXPECT_EQ(report.lab, lab_id);

    const auto made_at = std::to_string(here->made_at);
    // The raw strings need the j delimiter because the OS text contains a closing bracket followed
    // by a quote, which would end a plain raw string early. Map members are expected in key order,
    // so "Linux Mint 21" comes before "Windows 11".
    const std::string compact =
        R"j({"schema":1,"lab":")j" + lab_id + R"j(","made_at":)j" + made_at + R"j(,"utc_offset_minutes":)j" +
        here->offset +
        R"j(,"lab_name":"Room 4","app":{"version":"0.1.10","os":"Linux (Debian GNU/Linux 12)"},)j"
        R"j("pcs":{"total":3,"student_app":2,"os":{"Linux Mint 21":1,"Windows 11":2},"versions":{"1.0":1,"1.2":2},)j"
        R"j("models":{" ":1,"Dell OptiPlex 7010":2}},"accounts":{"admins":1,"teachers":2},)j"
        R"j("days":[{"day":"2026-01-01","minutes_on":480,"teacher_minutes":45,"busy_minutes":40,"pc_minutes":900,)j"
        R"j("student_minutes":70,"peak_pcs":3,"peak_students":2,"pcs_used":2,"student_sessions":3,"hands":1,)j"
        R"j("hub_starts":1,"hours":[0,0,0,0,0,0,0,0,10,30,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)j"
        R"j("programs":{"Firefox":50,"LibreOffice Writer":20},"actions":{"lock":{"times":2,"pcs":4,"ok":3}}}]})j";
    EXPECT_EQ(write_usage_report(report, false), compact);

    // Spaces and line breaks inside a raw string are part of the expected text, so these lines
    // must not be re-indented. Nesting takes two spaces a level, each hour has a line of its own,
    // and no line break follows the last brace.
    const std::string indented = R"j({
  "schema": 1,
  "lab": ")j" + lab_id + R"j(",
  "made_at": )j" + made_at + R"j(,
  "utc_offset_minutes": )j" + here->offset + R"j(,
  "lab_name": "Room 4",
  "app": {
    "version": "0.1.10",
    "os": "Linux (Debian GNU/Linux 12)"
  },
  "pcs": {
    "total": 3,
    "student_app": 2,
    "os": {
      "Linux Mint 21": 1,
      "Windows 11": 2
    },
    "versions": {
      "1.0": 1,
      "1.2": 2
    },
    "models": {
      " ": 1,
      "Dell OptiPlex 7010": 2
    }
  },
  "accounts": {
    "admins": 1,
    "teachers": 2
  },
  "days": [
    {
      "day": "2026-01-01",
      "minutes_on": 480,
      "teacher_minutes": 45,
      "busy_minutes": 40,
      "pc_minutes": 900,
      "student_minutes": 70,
      "peak_pcs": 3,
      "peak_students": 2,
      "pcs_used": 2,
      "student_sessions": 3,
      "hands": 1,
      "hub_starts": 1,
      "hours": [
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        10,
        30,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0
      ],
      "programs": {
        "Firefox": 50,
        "LibreOffice Writer": 20
      },
      "actions": {
        "lock": {
          "times": 2,
          "pcs": 4,
          "ok": 3
        }
      }
    }
  ]
})j";
    EXPECT_EQ(write_usage_report(report, true), indented);

    // A fresh hub's preview: empty maps and an empty days list.
    ZoneLab fresh(here->made_at, "Room 4");
    // This hub has its own directory, so none of the accounts, PCs or days seeded above reach it.
    ASSERT_TRUE(fresh.hub);
    // The preview takes only the hub and returns the indented form.
    const auto preview = preview_usage_job(*fresh.hub);
    // An empty map is written as {} on its member's line, even in the indented form.
    EXPECT_NE(preview.find("  \"pcs\": {\n    \"total\": 0,\n    \"student_app\": 0,\n    \"os\": {},\n"
                           "    \"versions\": {},\n    \"models\": {}\n  },\n"),
              std::string::npos)
        << preview;
    // Today's counted start does not make a reported day. The text ends at the closing brace.
    EXPECT_TRUE(preview.ends_with("\n  \"days\": []\n}")) << preview;
}

}  // namespace
}  // namespace kiv::hub
