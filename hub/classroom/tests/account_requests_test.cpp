#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/account_requests.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/settings.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::Role;
using testing::TempDir;

const auto loopback = asio::ip::make_address("127.0.0.1");

// A hub over a real hub.db in a temporary folder.
struct LabFixture {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Hub> hub;

    LabFixture() {
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        config.report_url = std::nullopt;
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        if (opened) hub = *opened;
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        asio::io_context io;
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.run();
        return future.get();
    }

    void add(const std::string& name, const std::string& pin, Role role) {
        ASSERT_TRUE(insert_user(*hub->store, name, role, hash_pin(pin), 1));
    }

    ConsoleUser sign_in(const std::string& name, Role role) {
        return ConsoleUser{hub->auth->create_session(name, role), name, role};
    }

    std::vector<protocol::AuditEntry> trail() {
        auto entries = read_audit(*hub->store, std::nullopt, std::nullopt, 1000, 0);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<protocol::AuditEntry>{};
    }

    std::optional<std::string> stored_hash(const std::string& name) {
        auto user = find_user(*hub->store, name);
        if (!user || !*user) return std::nullopt;
        return (*user)->pin_hash;
    }

    void exec(const std::string& sql) {
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec(sql)) << sql;
    }
};

std::vector<ConsoleEvent> drain(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<ConsoleEvent> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) out.push_back(*e);
    }
    return out;
}

std::size_t users_events(BroadcastReceiver<ConsoleEvent>& rx) {
    std::size_t n = 0;
    for (const auto& e : drain(rx)) n += std::holds_alternative<ConsoleEvent::Users>(e.value);
    return n;
}

TEST(ClassroomAccounts, SessionsEndedDetail) {
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {0, "0 sessions ended"}, {1, "1 session ended"}, {2, "2 sessions ended"}, {11, "11 sessions ended"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(sessions_ended_detail(n), text);
}

TEST(ClassroomAccounts, AddUserTable) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    auto rx = lab.hub->events->subscribe();
    struct Case {
        std::string name, pin;
        Role role;
        std::optional<std::string> answer;
        std::string stored, action;
    };
    const std::vector<Case> cases{
        {"  Dara  ", "river-42", Role::teacher, std::nullopt, "Dara", "add_teacher"},
        {"Sokha", "garden-77", Role::admin, std::nullopt, "Sokha", "add_admin"},
        {"Dara", "other-pin-9", Role::teacher, std::string(name_taken_text), "", ""},
        {"Vanna", "12345", Role::teacher, std::string(pin_too_short_text), "", ""},
        {"Vanna", "aaaaaaa", Role::teacher, std::string(pin_too_easy_text), "", ""},
        {"   ", "river-42", Role::teacher, std::string(name_rule_text), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = lab.trail().size();
        auto answer = lab.run(handle_add_user(lab.hub, "Admin (admin)", c.name, c.pin, c.role));
        EXPECT_EQ(answer, c.answer);
        const auto after = lab.trail();
        if (c.answer) {
            EXPECT_EQ(after.size(), before);
            EXPECT_EQ(users_events(*rx), 0u);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after[0].action, c.action);
        EXPECT_EQ(after[0].targets, c.stored);
        EXPECT_EQ(after[0].actor, "Admin (admin)");
        auto user = find_user(*lab.hub->store, c.stored);
        ASSERT_TRUE(user && *user);
        EXPECT_EQ((*user)->role, c.role);
        EXPECT_TRUE(verify_pin(c.pin, (*user)->pin_hash));
        EXPECT_EQ(users_events(*rx), 1u);
    }
}

TEST(ClassroomAccounts, ChangePinKeepsOwnSessionAndEndsOthers) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    lab.add("Ada", "first-pin-1", Role::admin);
    const auto mine = lab.sign_in("Ada", Role::admin);
    const auto other = lab.sign_in("ada", Role::admin);
    auto rx = lab.hub->events->subscribe();

    auto answer = lab.run(handle_change_pin(lab.hub, mine, "Ada (admin)", loopback, "first-pin-1", "second-pin-2"));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(lab.hub->auth->find_session(mine.token));
    EXPECT_FALSE(lab.hub->auth->find_session(other.token));
    EXPECT_TRUE(verify_pin("second-pin-2", *lab.stored_hash("Ada")));
    auto trail = lab.trail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail[0].action, "change_pin");
    EXPECT_EQ(trail[0].targets, "Ada");
    EXPECT_EQ(trail[0].detail, std::optional<std::string>("1 session ended"));
    EXPECT_EQ(users_events(*rx), 1u);
    EXPECT_EQ(lab.hub->auth->failure_count(), 0u);

    // Again with nobody else signed in: "0 sessions ended".
    answer = lab.run(handle_change_pin(lab.hub, mine, "Ada (admin)", loopback, "second-pin-2", "third-pin-3"));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(lab.trail()[0].detail, std::optional<std::string>("0 sessions ended"));
}

TEST(ClassroomAccounts, ChangePinRefusalsAndLockout) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    lab.add("Ada", "first-pin-1", Role::admin);
    const auto mine = lab.sign_in("Ada", Role::admin);
    const auto hash = lab.stored_hash("Ada");

    // A new PIN that breaks the rules counts no attempt.
    auto answer = lab.run(handle_change_pin(lab.hub, mine, "Ada (admin)", loopback, "first-pin-1", "111111"));
    EXPECT_EQ(answer, std::optional<std::string>(pin_too_easy_text));
    EXPECT_EQ(lab.hub->auth->failure_count(), 0u);

    // Five wrong PINs: each answers the same; the fifth writes the lockout.
    for (int i = 1; i <= 5; ++i) {
        answer = lab.run(handle_change_pin(lab.hub, mine, "Ada (admin)", loopback, "wrong-pin-0", "second-pin-2"));
        EXPECT_EQ(answer, std::optional<std::string>(wrong_current_pin_text)) << i;
    }
    auto trail = lab.trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "lockout");
    // The sixth is refused without checking the PIN, even the right one.
    answer = lab.run(handle_change_pin(lab.hub, mine, "Ada (admin)", loopback, "first-pin-1", "second-pin-2"));
    EXPECT_EQ(answer, std::optional<std::string>("Too many wrong PINs. Try again in 5 min."));
    EXPECT_EQ(lab.stored_hash("Ada"), hash);
    EXPECT_EQ(lab.trail().size(), 1u);

    // A right PIN on the attempt that locks still succeeds and leaves no record.
    LabFixture fresh;
    ASSERT_TRUE(fresh.hub);
    fresh.add("Bo", "first-pin-1", Role::teacher);
    const auto bo = fresh.sign_in("Bo", Role::teacher);
    for (int i = 0; i < 4; ++i) {
        fresh.run(handle_change_pin(fresh.hub, bo, "Bo (teacher)", loopback, "wrong-pin-0", "second-pin-2"));
    }
    answer = fresh.run(handle_change_pin(fresh.hub, bo, "Bo (teacher)", loopback, "first-pin-1", "second-pin-2"));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(fresh.hub->auth->failure_count(), 0u);
    EXPECT_EQ(fresh.trail()[0].action, "change_pin");
}

// A PIN save whose UPDATE changes no row is "no such account", and nothing
// follows: no session ended, no audit entry, no users event.
TEST(ClassroomAccounts, PinSaveThatChangesNoRowIsRefused) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    lab.add("Ada", "first-pin-1", Role::admin);
    lab.add("Bo", "bo-pin-123", Role::teacher);
    const auto ada = lab.sign_in("Ada", Role::admin);
    const auto ada2 = lab.sign_in("Ada", Role::admin);
    const auto bo = lab.sign_in("Bo", Role::teacher);
    const auto hash_ada = lab.stored_hash("Ada"), hash_bo = lab.stored_hash("Bo");
    lab.exec("CREATE TRIGGER keep_pins BEFORE UPDATE OF pin_hash ON users BEGIN SELECT RAISE(IGNORE); END");
    auto rx = lab.hub->events->subscribe();

    auto changed = lab.run(handle_change_pin(lab.hub, ada, "Ada (admin)", loopback, "first-pin-1", "second-pin-2"));
    auto reset = lab.run(handle_reset_pin(lab.hub, ada, "Ada (admin)", "Bo", "new-bo-pin-7"));
    EXPECT_EQ(changed, std::optional<std::string>(no_such_account_text));
    EXPECT_EQ(reset, std::optional<std::string>(no_such_account_text));
    EXPECT_TRUE(lab.hub->auth->find_session(ada2.token));
    EXPECT_TRUE(lab.hub->auth->find_session(bo.token));
    EXPECT_TRUE(lab.trail().empty());
    EXPECT_EQ(users_events(*rx), 0u);
    EXPECT_EQ(lab.stored_hash("Ada"), hash_ada);
    EXPECT_EQ(lab.stored_hash("Bo"), hash_bo);

    lab.exec("DROP TRIGGER keep_pins");
    auto error = save_pin_hash(*lab.hub->store, "nobody", "x");
    ASSERT_FALSE(error);
    EXPECT_TRUE(error.error().has_kind(no_such_account));
}

TEST(ClassroomAccounts, ResetPinTable) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    lab.add("ada", "first-pin-1", Role::admin);
    lab.add("Bo", "bo-pin-123", Role::teacher);
    const auto ada = lab.sign_in("ada", Role::admin);
    struct Case {
        std::string name, pin;
        std::optional<std::string> answer;
    };
    const std::vector<Case> cases{
        {"  ADA ", "new-pin-77", std::string(reset_own_pin_text)},
        {"Nobody", "new-pin-77", std::string(no_such_account_text)},
        {"Bo", "1234", std::string(pin_too_short_text)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lab.run(handle_reset_pin(lab.hub, ada, "ada (admin)", c.name, c.pin)), c.answer) << c.name;
    }
    EXPECT_TRUE(lab.trail().empty());

    // A locked-out account: the lockout ends at once from every address,
    // and every console of that account is signed out.
    for (const char* ip : {"10.0.0.5", "10.0.0.6"}) {
        for (int i = 0; i < 5; ++i) lab.hub->auth->record_login_failure("Bo", asio::ip::make_address(ip));
    }
    ASSERT_EQ(lab.hub->auth->failure_count(), 2u);
    const auto bo1 = lab.sign_in("Bo", Role::teacher);
    const auto bo2 = lab.sign_in("Bo", Role::teacher);
    // Names match without regard to case; the stored spelling is what is audited.
    EXPECT_EQ(lab.run(handle_reset_pin(lab.hub, ada, "ada (admin)", " bo ", "new-bo-pin-7")), std::nullopt);
    EXPECT_EQ(lab.hub->auth->failure_count(), 0u);
    EXPECT_FALSE(lab.hub->auth->find_session(bo1.token));
    EXPECT_FALSE(lab.hub->auth->find_session(bo2.token));
    EXPECT_TRUE(lab.hub->auth->find_session(ada.token));
    EXPECT_TRUE(verify_pin("new-bo-pin-7", *lab.stored_hash("Bo")));
    auto trail = lab.trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "reset_pin");
    EXPECT_EQ(trail[0].targets, "Bo");
    EXPECT_EQ(trail[0].detail, std::optional<std::string>("2 sessions ended"));
}

TEST(ClassroomAccounts, RemoveUserTable) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    lab.add("Ada", "first-pin-1", Role::admin);
    lab.add("Sokha", "garden-77", Role::admin);
    lab.add("Bo", "bo-pin-123", Role::teacher);
    const auto ada = lab.sign_in("Ada", Role::admin);
    const auto bo = lab.sign_in("Bo", Role::teacher);
    struct Case {
        std::string name;
        std::optional<std::string> answer;
        std::string removed;
    };
    const std::vector<Case> cases{
        {" aDA ", std::string(remove_self_text), ""},
        {"Nobody", std::string(no_such_account_text), ""},
        {"Bo", std::nullopt, "Bo"},
        {"  Sokha", std::nullopt, "Sokha"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handle_remove_user(*lab.hub, ada, "Ada (admin)", c.name), c.answer) << c.name;
        if (c.answer) continue;
        auto trail = lab.trail();
        ASSERT_FALSE(trail.empty());
        EXPECT_EQ(trail[0].action, "remove_user");
        EXPECT_EQ(trail[0].targets, c.removed);
        auto user = find_user(*lab.hub->store, c.removed);
        ASSERT_TRUE(user);
        EXPECT_FALSE(*user);
    }
    EXPECT_FALSE(lab.hub->auth->find_session(bo.token));
    EXPECT_EQ(lab.trail()[1].detail, std::optional<std::string>("1 session ended"));

    // Only one admin is left: another admin cannot remove it, not even one
    // who signed in before it became the last.
    lab.add("Vanna", "vanna-pin-5", Role::teacher);
    const auto stale = ConsoleUser{"", "Someone", Role::admin};
    EXPECT_EQ(handle_remove_user(*lab.hub, stale, "Someone (admin)", "Ada"),
              std::optional<std::string>(last_admin_text));
    EXPECT_TRUE(*find_user(*lab.hub->store, "Ada"));

    // A store error rolls everything back and gives the plain refusal.
    lab.exec("CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'kept'); END");
    testing::CapturedStdout out;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    EXPECT_EQ(handle_remove_user(*lab.hub, ada, "Ada (admin)", "Vanna"),
              std::optional<std::string>(account_not_removed_text));
    EXPECT_NE(out.text().find("could not remove an account"), std::string::npos);
    out.restore();
    EXPECT_TRUE(*find_user(*lab.hub->store, "Vanna"));
    EXPECT_EQ(lab.trail()[0].targets, "Sokha");
}

TEST(ClassroomAccounts, RenameLab) {
    LabFixture lab;
    ASSERT_TRUE(lab.hub);
    auto rx = lab.hub->events->subscribe();
    struct Case {
        std::string name;
        std::optional<std::string> answer;
        std::string now;
        bool audited;
    };
    const std::vector<Case> cases{
        {"  Computer Lab 1 ", std::nullopt, "Computer Lab 1", false},
        {std::string(61, 'x'), std::string(lab_name_rule_text), "Computer Lab 1", false},
        {" Room 4 ", std::nullopt, "Room 4", true},
        {"Room 4", std::nullopt, "Room 4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = lab.trail().size();
        EXPECT_EQ(handle_rename_lab(*lab.hub, "Ada (admin)", c.name), c.answer);
        EXPECT_EQ(current_lab_name(*lab.hub), c.now);
        auto events = drain(*rx);
        ASSERT_EQ(lab.trail().size(), before + (c.audited ? 1 : 0));
        ASSERT_EQ(events.size(), c.audited ? 1u : 0u);
        if (!c.audited) continue;
        EXPECT_EQ(std::get<ConsoleEvent::Lab>(events[0].value).name, c.now);
        auto entry = lab.trail()[0];
        EXPECT_EQ(entry.action, "rename_lab");
        EXPECT_EQ(entry.targets, "Room 4");
        EXPECT_EQ(entry.detail, std::optional<std::string>("Computer Lab 1 \u2192 Room 4"));
        EXPECT_EQ(get_setting(*lab.hub->store, "lab_name"), std::optional<std::string>("Room 4"));
    }
}

TEST(ClassroomAccounts, AuditQuery) {
    HubConfig config;
    config.clock = std::make_shared<ManualClock>();
    auto opened = open_hub(std::move(config));
    ASSERT_TRUE(opened);
    auto hub = *opened;
    for (int i = 0; i < 1003; ++i) append_audit(*hub, "Ada (admin)", "wake", "pc", 1, 1, std::nullopt);
    append_audit(*hub, "Adam (teacher)", "lock", "pc", 1, 1, std::nullopt);
    append_audit(*hub, "Ad (teacher)", "lock", "pc", 1, 1, std::string("x"));

    struct Case {
        std::uint32_t limit, offset;
        std::optional<std::string> who, action;
        std::size_t entries;
        std::uint32_t total;
    };
    const std::vector<Case> cases{
        {5000, 0, std::nullopt, std::nullopt, 1000, 1005},
        {5, 0, std::string("Ada"), std::nullopt, 5, 1003},
        {50, 0, std::string("Ad"), std::nullopt, 1, 1},
        {50, 0, std::string("Adam"), std::string("lock"), 1, 1},
        {50, 0, std::string("  "), std::string("lock"), 2, 2},
        {50, 0, std::string(""), std::string(" \t"), 50, 1005},
        {50, 0, std::string(" Ada"), std::nullopt, 0, 0},
        {10, 1000, std::string("Ada"), std::nullopt, 3, 1003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.who) + "/" + ::testing::PrintToString(c.action));
        auto event = handle_audit(*hub, "r-1", c.limit, c.offset, c.who, c.action);
        auto& audit = std::get<ConsoleEvent::Audit>(event.value);
        EXPECT_EQ(audit.request_id, "r-1");
        EXPECT_EQ(audit.entries.size(), c.entries);
        EXPECT_EQ(audit.total, c.total);
        for (std::size_t i = 1; i < audit.entries.size(); ++i) EXPECT_GT(audit.entries[i - 1].id, audit.entries[i].id);
    }
    auto newest = std::get<ConsoleEvent::Audit>(handle_audit(*hub, "r", 1, 0, std::nullopt, std::nullopt).value);
    ASSERT_EQ(newest.entries.size(), 1u);
    EXPECT_EQ(newest.entries[0].actor, "Ad (teacher)");
    EXPECT_EQ(newest.entries[0].detail, std::optional<std::string>("x"));

    // A trail that cannot be read: no entries, a warning, and no crash.
    {
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec("DROP TABLE audit"));
    }
    auto broken = std::get<ConsoleEvent::Audit>(handle_audit(*hub, "r-2", 10, 0, std::nullopt, std::nullopt).value);
    EXPECT_TRUE(broken.entries.empty());
    EXPECT_EQ(broken.total, 0u);
}

}  // namespace
}  // namespace kiv::hub
