/*
 * Checks that the usage report switch, the preview request and the report builder agree on what is
 * stored, audited, announced and written. Each hub test opens its own hub in a temporary directory
 * with a hand-set clock, seeds day rows, accounts, PCs or audit entries, then calls the real
 * handlers or builder and reads the result back. Time moves only when a test sets the clock, so
 * day keys are counted back from the hub's own now. Switch tests watch three places at once: the
 * settings row, the audit trail and the event broadcast. The operating system text needs no hub
 * and reads files written per case.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/hub/usage/usage_report.hpp"
#include "kiv/hub/usage/usage_requests.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;
using testing::TempDir;

// 24 hours in ms, used to step back whole days from the hub's clock.
constexpr std::uint64_t day_ms = 86'400'000;
// Upper bound for one coroutine on the pool, so a request that never finishes is reported as a
// failed expectation.
constexpr auto deadline = std::chrono::seconds(20);

// A hub on a manual clock plus a two-thread pool for the coroutine handlers. The directory is
// declared first and so is destroyed last, after the hub that keeps its data in it.
struct UsageLab {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Hub> hub;
    asio::thread_pool runtime{2};

    // A failed open leaves hub null and records only a non-fatal failure, as a constructor cannot
    // use ASSERT. Each test therefore asserts lab.hub before it touches the hub.
    UsageLab() {
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        if (opened) {
            hub = *opened;
            count_hub_start(*hub);  // as the served hub counts its start
        }
    }
    // The pool is joined first, so no handler is still running when this reference to the hub is
    // dropped.
    ~UsageLab() {
        runtime.join();
        hub.reset();
    }

    // ASSERT leaves only this helper, not the calling test, so a refused statement is recorded and
    // the test goes on.
    void exec(const std::string& sql) {
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec(sql)) << sql;
    }
    // Writes the row straight into the table, past the counters, so a test can create days long
    // gone. Storing the same day again replaces its row. Each row also carries one PC id, which
    // DaysPcsAndAccounts later looks for in the report text.
    void store_day(const StoredDay& day) {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("INSERT OR REPLACE INTO usage_days (day, data) VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        // Kept in a local because the statement is bound to a view of this text, which has to stay
        // valid until run().
        const auto data = write_stored_day(day, {"pc-secret-id"});
        stmt->bind(1, std::string_view(day.day)).bind(2, std::string_view(data));
        ASSERT_TRUE(stmt->run());
    }
    // A failed read gives an empty list, which the size checks in SwitchTable then show. That test
    // also relies on the newest entry being first.
    std::vector<protocol::AuditEntry> trail() {
        auto entries = read_audit(*hub->store, std::nullopt, std::nullopt, 1000, 0);
        return entries ? *entries : std::vector<protocol::AuditEntry>{};
    }
    std::string day_before(std::uint64_t days) const { return day_key(hub->now_ms() - days * day_ms); }
};

std::string actor_text_of(const ConsoleUser& user) { return user.name + " (admin)"; }

// Empties the receiver without waiting and keeps the usage events. Everything else taken on the
// way is dropped, so a later call sees only what was sent after this one.
std::vector<ConsoleEvent::Usage> drain_usage(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<ConsoleEvent::Usage> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) {
            if (auto* usage = std::get_if<ConsoleEvent::Usage>(&e->value)) out.push_back(*usage);
        }
    }
    return out;
}

// Parameters by value: they live in the coroutine's own frame.
// True when the message was one of the usage requests.
asio::awaitable<bool> ask(std::shared_ptr<Hub> hub, ConsoleRecord console, ConsoleUser user, ConsoleMessage message) {
    const auto actor = actor_text_of(user);
    const Request request{hub, console, user, actor};
    if (auto* m = std::get_if<ConsoleMessage::SetUsageReports>(&message.value)) {
        co_await on_set_usage_reports(request, *m);
        co_return true;
    }
    if (auto* m = std::get_if<ConsoleMessage::PreviewUsageReport>(&message.value)) {
        co_await on_preview_usage_report(request, *m);
        co_return true;
    }
    // Neither type matched, so nothing was awaited and no reply was made.
    co_return false;
}

// The steps share one hub and run in order, each starting from the setting the step before it
// left. A real change must give one audit entry and one event; a repeat or a failed save must give
// neither.
TEST(UsageRequests, SwitchTable) {
    UsageLab lab;
    ASSERT_TRUE(lab.hub);
    // Subscribed before the first step, so that an event sent by a step that should be silent is
    // caught as well.
    auto rx = lab.hub->events->subscribe();
    struct Step {
        std::string what;
        bool on;
        bool store_fails;
        // What the handler returns: nullopt when the request succeeded, otherwise the text for the
        // user.
        std::optional<std::string> answer;
        // The settings row after the step; nullopt means there is no row, which counts as reports
        // being on.
        std::optional<std::string> stored;
        std::optional<std::string> audited;  // the action of a new entry
    };
    const std::vector<Step> steps{
        {"on while missing is a no-op", true, false, std::nullopt, std::nullopt, std::nullopt},
        {"off", false, false, std::nullopt, "off", "usage_reports_off"},
        {"off again", false, false, std::nullopt, "off", std::nullopt},
        {"on with a failing store", true, true, std::string(setting_not_saved_text), "off", std::nullopt},
        {"on", true, false, std::nullopt, "on", "usage_reports_on"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The trigger fires on UPDATE, so it can refuse the save only because an earlier step
        // already left an "off" row. On a missing row the save would be an insert and would pass.
        if (step.store_fails) {
            lab.exec(
                "CREATE TRIGGER no_usage_switch BEFORE UPDATE ON settings WHEN NEW.key = 'usage_reports' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        // Sizes are compared with this count, so entries from earlier steps do not matter.
        const auto before = lab.trail().size();
        EXPECT_EQ(handle_set_usage_reports(*lab.hub, "Ada (admin)", step.on), step.answer);
        // Dropped before the next step, which must be able to save "on".
        if (step.store_fails) lab.exec("DROP TRIGGER no_usage_switch");
        EXPECT_EQ(get_setting(*lab.hub->store, "usage_reports"), step.stored);
        const auto trail = lab.trail();
        const auto events = drain_usage(*rx);
        // Covers both the repeated switch and the failed save: with nothing changed, nobody is
        // told and nothing is recorded.
        if (!step.audited) {
            EXPECT_EQ(trail.size(), before);
            EXPECT_TRUE(events.empty());
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below index the first entry.
        ASSERT_EQ(trail.size(), before + 1);
        EXPECT_EQ(trail[0].action, *step.audited);
        EXPECT_EQ(trail[0].actor, "Ada (admin)");
        EXPECT_EQ(trail[0].targets, "Talvek");
        EXPECT_EQ(trail[0].sent, 0u);
        EXPECT_EQ(trail[0].detail, std::nullopt);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].usage.on, step.on);
    }
}

// The requests as the dispatcher hands them over, answers on the console's
// reply queue; the preview is made while reports are off.
TEST(UsageRequests, AnsweredOnTheReplyQueue) {
    UsageLab lab;
    ASSERT_TRUE(lab.hub);
    ConsoleRecord console;
    console.console_id = 3;
    // The queue is held by shared_ptr, so the copy of the console that goes into the coroutine
    // still answers on the queue this test reads.
    console.replies = std::make_shared<BoundedQueue<ConsoleEvent>>(lab.runtime.get_executor(), reply_queue_capacity);
    const ConsoleUser admin{"token", "Ada", protocol::Role::admin};
    // Runs one request on the pool and blocks the test thread until it ends. Its reply is then
    // already queued, which is why the callers use try_receive without waiting. get() also
    // rethrows whatever the coroutine threw.
    auto run = [&](ConsoleMessage message) {
        auto done = asio::co_spawn(lab.runtime, ask(lab.hub, console, admin, std::move(message)), asio::use_future);
        EXPECT_EQ(done.wait_for(deadline), std::future_status::ready);
        return done.get();
    };

    EXPECT_TRUE(run(ConsoleMessage{ConsoleMessage::SetUsageReports{"r1", false}}));
    auto answer = console.replies->try_receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (ConsoleEvent{ConsoleEvent::Done{"r1", true, std::nullopt}}));
    EXPECT_FALSE(usage_reports_enabled(*lab.hub->store));

    EXPECT_TRUE(run(ConsoleMessage{ConsoleMessage::PreviewUsageReport{"r2"}}));
    answer = console.replies->try_receive();
    ASSERT_TRUE(answer);
    // std::get throws if the answer is another kind of event, which fails the test.
    const auto& preview = std::get<ConsoleEvent::UsagePreview>(answer->value);
    EXPECT_EQ(preview.request_id, "r2");
    const auto report = nlohmann::json::parse(preview.report);
    EXPECT_EQ(report["schema"], 1);
    // UsageLab sets no lab name, so this is the default one.
    EXPECT_EQ(report["lab_name"], "Computer Lab 1");
    // The start counted in UsageLab belongs to today, and only days before today are reported.
    EXPECT_EQ(report["days"], nlohmann::json::array());
    EXPECT_EQ(report["accounts"]["admins"], 0);

    // Requests of other families are left to the dispatcher.
    EXPECT_FALSE(run(ConsoleMessage{ConsoleMessage::EndClass{"r3"}}));
    // Also shows that the first two requests gave exactly one reply each, since each was taken off
    // the queue once.
    EXPECT_FALSE(console.replies->try_receive());
}

// Name and version are looked up separately, first in os-release and then in lsb-release, so one
// text can mix both files: NAME=Debian with DISTRIB_RELEASE=9 gives "Linux (Debian 9)". A missing
// name reads "unknown", a missing version is left out, and PRETTY_NAME is not used.
TEST(UsageReport, OperatingSystemText) {
    struct Case {
        std::string what;
        // nullopt means the file is not created at all, which differs from an empty one.
        std::optional<std::string> os_release, lsb_release;
        std::string text;
    };
    const std::vector<Case> cases{
        {"name and version", "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", std::nullopt,
         "Linux (Debian GNU/Linux 12)"},
        {"name only", "NAME=\"Debian GNU/Linux\"\n", std::nullopt, "Linux (Debian GNU/Linux)"},
        {"version only", "VERSION_ID=\"12\"\n", std::nullopt, "Linux (unknown 12)"},
        {"Windows line ends", "NAME=\"Debian GNU/Linux\"\r\nVERSION_ID=\"12\"\r\n", std::nullopt,
         "Linux (Debian GNU/Linux 12)"},
        {"first line wins", "NAME=One\nNAME=Two\n", std::nullopt, "Linux (One)"},
        {"lsb-release when os-release is missing", std::nullopt, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n",
         "Linux (Ubuntu 22.04)"},
        {"lsb-release fills what os-release lacks", "NAME=Debian\n", "DISTRIB_RELEASE=9\n", "Linux (Debian 9)"},
        {"neither", std::nullopt, std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per case, so no file from the case before can fill a gap.
        TempDir dir;
        OsReleaseFiles files{dir.path() / "os-release", dir.path() / "lsb-release"};
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read. Binary mode keeps the "\r\n" of the line-end case as written.
        if (c.os_release) std::ofstream(files.os_release, std::ios::binary) << *c.os_release;
        if (c.lsb_release) std::ofstream(files.lsb_release, std::ios::binary) << *c.lsb_release;
        EXPECT_EQ(operating_system_text(files), c.text);
    }
}

TEST(UsageReport, UnreportedDaysReadTheNewest92Rows) {
    struct Case {
        // The day itself counts as sent, so only later days are returned.
        std::optional<std::uint64_t> sent_days_ago;  // usage_sent_day
        std::size_t count;
        std::uint64_t oldest_days_ago;
    };
    // 100 readable days before today and one unreadable row among them: the
    // newest 92 rows are read, and the unreadable one is skipped after that.
    const std::vector<Case> cases{{std::nullopt, 91, 91}, {30, 29, 29}, {0, 0, 0}};
    for (const auto& c : cases) {
        UsageLab lab;
        ASSERT_TRUE(lab.hub);
        // Starts at 0 so that today has a row too, which must not be returned.
        for (std::uint64_t ago = 0; ago <= 100; ++ago) {
            StoredDay day;
            day.day = lab.day_before(ago);
            day.teacher_minutes = static_cast<std::uint32_t>(ago + 1);
            lab.store_day(day);
        }
        // The added "x" makes a key of its own, so the good row for that day stays. As text it
        // sorts just after that day, well inside the newest 92 rows.
        lab.exec("INSERT INTO usage_days (day, data) VALUES ('" + lab.day_before(5) + "x', 'not json')");
        if (c.sent_days_ago) ASSERT_TRUE(put_setting(*lab.hub->store, "usage_sent_day", lab.day_before(*c.sent_days_ago)));
        const auto days = unreported_days(*lab.hub, lab.hub->now_ms());
        ASSERT_EQ(days.size(), c.count);
        // front() and back() need at least one day.
        if (days.empty()) continue;
        // Days come oldest first, and yesterday is the last.
        EXPECT_EQ(days.front().first, lab.day_before(c.oldest_days_ago));
        EXPECT_EQ(days.back().first, lab.day_before(1));
        EXPECT_EQ(days.front().second.day.day, days.front().first);
    }
}

// One seeded hub covers which days are reported, how programs, actions and PCs are summed up, and
// what the written text may contain.
TEST(UsageReport, DaysPcsAndAccounts) {
    UsageLab lab;
    ASSERT_TRUE(lab.hub);
    ASSERT_TRUE(lab.hub->store->lock()->exec(
        "INSERT INTO users (name, role, pin_hash, created) VALUES ('Ada', 'admin', 'x', 1), "
        "('Sokha', 'teacher', 'x', 1), ('Vanna', 'teacher', 'x', 1)"));

    // Two days ago: 20 programs, five tied at the 15th place; an audit entry.
    StoredDay busy;
    busy.day = lab.day_before(2);
    busy.pc_minutes = 40;
    // More than the 24 hours of a day, to show that the report cuts the list.
    busy.hours.assign(30, 1);
    // 12 programs above the ties leave three of the 15 places for five programs with 50 minutes
    // each. The tie goes by name, so a, b and c stay while d and e drop out.
    for (int i = 0; i < 12; ++i) busy.programs["big" + std::to_string(i)] = 100 + i;
    for (char c : std::string("edcba")) busy.programs[std::string("tie-") + c] = 50;
    for (int i = 0; i < 3; ++i) busy.programs["small" + std::to_string(i)] = 1;
    lab.store_day(busy);
    // Yesterday: the hub ran, nobody used it, nothing was audited.
    StoredDay idle;
    // Minutes on and hub starts do not count as use, so this day must be missing from the report.
    idle.day = lab.day_before(1);
    idle.minutes_on = 600;
    idle.hub_starts = 1;
    idle.hours.assign(3, 0);
    lab.store_day(idle);
    // Three days ago: nothing counted but an audit entry.
    StoredDay audited_only;
    audited_only.day = lab.day_before(3);
    lab.store_day(audited_only);

    const auto now = lab.hub->now_ms();
    // Entries take their time from the clock, so it is moved back for each one. Two "lock" entries
    // of 4 sent and 3 ok add up to {2, 8, 6}, and the single "wake" gives {1, 4, 3}.
    for (std::uint64_t ago : {2u, 2u, 3u}) {
        lab.clock->set_ms(now - ago * day_ms);
        append_audit(*lab.hub, "Ada (admin)", ago == 2 ? "lock" : "wake", "every PC", 4, 3, std::nullopt);
    }
    // Back to the present before the report is built.
    lab.clock->set_ms(now);

    {
        lab.hub->devices.write([&](auto& devices) {
            struct Pc {
                std::string id, os, version;
                std::optional<protocol::Hardware> hardware;
                bool student_app;
            };
            // The control character in the first OS text must be removed, so that all three PCs
            // count as "Debian 12". Empty hardware strings still give a model, a single space,
            // while a PC without hardware is not counted under models.
            for (const auto& pc : std::vector<Pc>{{"pc-1", "Debian\x01 12", "0.1.10", protocol::Hardware{"Dell", "OptiPlex", {}}, true},
                                                  {"pc-2", "Debian 12", "0.1.9", protocol::Hardware{"", "", {}}, false},
                                                  {"pc-3", "Debian 12", "0.1.10", std::nullopt, true}}) {
                DeviceRecord record;
                record.view.id = pc.id;
                // The prefix is searched for in the written report, where no host name may appear.
                record.view.hostname = "secret-host-" + pc.id;
                record.view.os = pc.os;
                record.view.agent_version = pc.version;
                record.view.hardware = pc.hardware;
                record.view.student_app = pc.student_app;
                put_device(devices, std::move(record));
            }
        });
    }

    const auto report = build_usage_report(*lab.hub, now);
    EXPECT_EQ(report.admins, 1u);
    EXPECT_EQ(report.teachers, 2u);
    EXPECT_EQ(report.pcs_total, 3u);
    EXPECT_EQ(report.pcs_student_app, 2u);
    EXPECT_EQ(report.pcs_os, (std::map<std::string, std::uint32_t>{{"Debian 12", 3}}));
    EXPECT_EQ(report.pcs_versions, (std::map<std::string, std::uint32_t>{{"0.1.10", 2}, {"0.1.9", 1}}));
    EXPECT_EQ(report.pcs_models, (std::map<std::string, std::uint32_t>{{"Dell OptiPlex", 1}, {" ", 1}}));
    EXPECT_EQ(report.lab.size(), 32u);
    EXPECT_EQ(report.made_at, now);

    // The idle day is dropped and the other two come oldest first.
    ASSERT_EQ(report.days.size(), 2u);
    const auto& third = report.days[0];
    EXPECT_EQ(third.day, lab.day_before(3));
    EXPECT_EQ(third.actions, (std::map<std::string, ActionCount>{{"wake", {1, 4, 3}}}));
    const auto& second = report.days[1];
    EXPECT_EQ(second.day, lab.day_before(2));
    EXPECT_EQ(second.hours.size(), 24u);
    EXPECT_EQ(second.actions, (std::map<std::string, ActionCount>{{"lock", {2, 8, 6}}}));
    ASSERT_EQ(second.programs.size(), 15u);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(second.programs.count("big" + std::to_string(i)));
    for (char c : std::string("abc")) EXPECT_TRUE(second.programs.count(std::string("tie-") + c)) << c;
    for (char c : std::string("de")) EXPECT_FALSE(second.programs.count(std::string("tie-") + c)) << c;

    // Both written forms: the same members in the same order; nothing that
    // names a PC, a user or an account.
    const auto compact = write_usage_report(report, false);
    const auto indented = write_usage_report(report, true);
    // ordered_json keeps members in written order and compares them in that order, so this catches
    // a difference in order between the two forms. Plain json would sort the keys and hide it.
    EXPECT_EQ(nlohmann::ordered_json::parse(compact), nlohmann::ordered_json::parse(indented));
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    EXPECT_TRUE(indented.starts_with("{\n  \"schema\": 1,\n  \"lab\": \"")) << indented.substr(0, 40);
    EXPECT_NE(indented.find("\n      \"hours\": [\n        1,\n"), std::string::npos);
    const auto parsed = nlohmann::ordered_json::parse(compact);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "lab", "made_at", "utc_offset_minutes", "lab_name", "app", "pcs",
                                              "accounts", "days"}));
    std::vector<std::string> pcs_keys;
    for (const auto& item : parsed["pcs"].items()) pcs_keys.push_back(item.key());
    EXPECT_EQ(pcs_keys, (std::vector<std::string>{"total", "student_app", "os", "versions", "models"}));
    EXPECT_EQ(parsed["app"]["version"], "0.1.10");
    EXPECT_TRUE(parsed["app"]["os"].get<std::string>().starts_with("Linux"));
    // The stored row holds the ids of the PCs used; the report must not carry them over.
    EXPECT_FALSE(parsed["days"][0].contains("pcs"));
    // The PC id comes from the day rows, the host name from the device records, and the names from
    // the accounts; Ada is also the actor of the audit entries.
    for (const char* secret : {"pc-secret-id", "secret-host", "Ada", "Sokha"}) {
        EXPECT_EQ(compact.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace kiv::hub
