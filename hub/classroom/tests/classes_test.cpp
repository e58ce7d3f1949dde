// Classes: the name rules, starting and ending with their setting, trail
// and events, two starts at once, and the 4-hour limit at a housekeeping
// tick and at the opening of a hub.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "presenting_test_support.hpp"

namespace kiv::hub {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Each row gives a requested name and either the name that is kept or a refusal. Blank names are
// not refused: they become "Class".
TEST(ClassName, TrimCountAndControlCharacters) {
    const std::string refused(class_name_rule_text);
    struct Case {
        std::string name;
        std::string requested;
        std::optional<std::string> expected;  // none: refused
    };
    // The length counts after trimming: two spaces, U+3000, 60 letters, a space and U+0085 pass as
    // 60. Place matters too: U+0085 is trimmed at an end but refused inside, while U+00A0 counts
    // as white space at the ends and is kept inside. A tab between letters is refused as well.
    const std::vector<Case> cases{
        {"only spaces", "   ", "Class"},
        {"empty", "", "Class"},
        {"Unicode white space only", "\u3000\u00a0\u2003", "Class"},
        {"plain", "Maths", "Maths"},
        {"60 letters", std::string(60, 'a'), std::string(60, 'a')},
        {"61 letters", std::string(61, 'a'), std::nullopt},
        {"60 three-byte characters", repeat("\u0e01", 60), repeat("\u0e01", 60)},
        {"61 three-byte characters", repeat("\u0e01", 61), std::nullopt},
        {"surrounding spaces do not count", "  \u3000" + std::string(60, 'b') + " \u0085", std::string(60, 'b')},
        {"tab inside", "Ma\tths", std::nullopt},
        {"U+0085 inside", "Ma\u0085ths", std::nullopt},
        {"U+007F inside", "Ma\x7fths", std::nullopt},
        {"U+009F inside", "Ma\u009fths", std::nullopt},
        {"U+00A0 inside is kept", "Ma\u00a0ths", "Ma\u00a0ths"},
        {"inner spaces kept", " Grade 7  B ", "Grade 7  B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = check_class_name(c.requested);
        EXPECT_EQ(check.name, c.expected);
        // A check sets either the name or the error, so a row without an expected name must carry
        // the full rule text and a row with one must carry no error.
        EXPECT_EQ(check.error, c.expected ? std::nullopt : std::optional<std::string>(refused));
    }
}

// An empty result has two causes: the event is of another kind, or it is a class event saying that
// no class runs. Only the first adds a failure, so callers can read an empty result as "no class".
std::optional<protocol::ClassView> class_in(const protocol::ConsoleEvent& event) {
    auto* c = std::get_if<protocol::ConsoleEvent::Class>(&event.value);
    if (!c) ADD_FAILURE() << "not a class event";
    return c ? c->class_view : std::nullopt;
}

// This flag lives in the watching state, apart from running_class, so the tests check both: a
// start or an end has to change the two together.
bool class_running(Hub& hub) {
    return classroom_state(hub).watching.write([&](auto& watching) {
        return watching.class_running;
    });
}

// The steps share one hub and each begins in the state the last one left, so their order is part
// of the test. For example, "same user again" is refused only because "teacher starts" came before
// it.
TEST(Classes, StartAndEndSaveAuditAndBroadcast) {
    testing::PresentingLab lab;
    const auto lab_name = current_lab_name(*lab.hub);
    {
        // Two entries are put in beforehand so that the check for an empty list at the end of the
        // test means something; without them it would pass on a list that was never filled.
        classroom_state(*lab.hub).watching.write([&](auto& watching) {
            watching.audited = {7, 8};
        });
    }
    enum Kind { start, end };
    struct Step {
        std::string name;
        Kind kind;
        std::string actor, account, requested;
        std::optional<std::string> error;
        // The trail entry's actor and detail, if one is written.
        std::optional<std::pair<std::string, std::string>> audit;
        // The class event: absent, or the running class's name (none: null).
        std::optional<std::optional<std::string>> event;
        std::optional<std::string> running;  // name of the running class after the step
    };
    const std::string sok = "sok (teacher)", dara = "dara (admin)";
    // In the event column {} means that no event is sent, while std::optional<std::string>() means
    // that one is sent and carries no class. The last column is the state after the step, so a
    // refused start during "Maths" still lists "Maths" there.
    const std::vector<Step> steps{
        {"end with none running", end, sok, "sok", "", {}, {}, {}, {}},
        {"name too long", start, sok, "sok", std::string(61, 'x'), std::string(class_name_rule_text), {}, {}, {}},
        {"teacher starts", start, sok, "sok", "  Maths ", {}, std::pair{sok, "Maths"},
         std::optional<std::string>("Maths"), "Maths"},
        {"same user again", start, sok, "sok", "Art", std::string(class_running_text), {}, {}, "Maths"},
        {"admin again", start, dara, "dara", "Art", std::string(class_running_text), {}, {}, "Maths"},
        {"admin ends the teacher's class", end, dara, "dara", "", {}, std::pair{dara, "Maths"},
         std::optional<std::string>(), {}},
        {"blank name", start, dara, "dara", " \t ", {}, std::pair{dara, "Class"}, std::optional<std::string>("Class"),
         "Class"},
    };
    // Drops what the setup broadcast, so the first step counts only its own events.
    lab.take_events();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto before = testing::audit_rows(*lab.hub).size();
        // Kept for the steps that must write nothing: the setting is compared with this value
        // afterwards.
        const auto setting_before = testing::setting(*lab.hub, "class");
        std::optional<std::string> error;
        if (s.kind == start) {
            error = handle_start_class(*lab.hub, s.actor, s.account, s.requested);
        } else {
            handle_end_class(*lab.hub, s.actor);
        }
        EXPECT_EQ(error, s.error);

        const auto rows = testing::audit_rows(*lab.hub);
        // A refused or idle step adds no row. This has to stop the test on a mismatch, because
        // rows.back() below would otherwise be the row of an earlier step, or be read from an
        // empty list.
        ASSERT_EQ(rows.size(), before + (s.audit ? 1 : 0));
        if (s.audit) {
            EXPECT_EQ(rows.back().actor, s.audit->first);
            EXPECT_EQ(rows.back().action, s.kind == start ? "start_class" : "end_class");
            EXPECT_EQ(rows.back().targets, lab_name);
            EXPECT_EQ(rows.back().detail, s.audit->second);
        }

        const auto events = lab.take_events();
        ASSERT_EQ(events.size(), s.event ? 1u : 0u);
        if (s.event) {
            const auto view = class_in(events.front());
            // The event must agree with the step on whether a class runs; the end of a class is
            // announced by an event with an empty view.
            ASSERT_EQ(view.has_value(), s.event->has_value());
            if (view) {
                EXPECT_EQ(view->name, **s.event);
                EXPECT_EQ(view->by, s.account);
                // The test does not move the clock, so the start time in the event must equal the
                // present time exactly.
                EXPECT_EQ(view->since, lab.clock->now_ms());
            }
        }

        const std::optional<ClassState> running = classroom_state(*lab.hub).running_class.copy();
        ASSERT_EQ(running.has_value(), s.running.has_value());
        EXPECT_EQ(class_running(*lab.hub), s.running.has_value());
        const auto saved = testing::setting(*lab.hub, "class");
        if (running) {
            EXPECT_EQ(running->view.name, *s.running);
            ASSERT_TRUE(saved);
            // The saved text has to read back as a state equal to the one in memory, since a
            // reopened hub has only the setting to restore from.
            EXPECT_EQ(read_class(*saved), running);
        } else if (!s.audit) {
            // Reached by the first two steps, where no class runs and no trail entry is due. The
            // branch after it is left for the step that really ends a class.
            EXPECT_EQ(saved, setting_before);  // nothing written
        } else {
            EXPECT_EQ(saved, std::optional<std::string>(""));
        }
    }
    classroom_state(*lab.hub).watching.write([&](auto& watching) {
        EXPECT_TRUE(watching.audited.empty());
    });
}

// A store that refuses the class setting: the class starts and ends in
// memory all the same, with a warning each time and the trail and events
// as usual.
TEST(Classes, AFailedSaveOnlyWarns) {
    testing::PresentingLab lab;
    {
        // The inner block gives up the store lock before the calls below need the store.
        auto lock = lab.hub->store->lock();
        // Both triggers are needed, as a save may insert a new row or update an old one. The WHEN
        // clause keeps the refusal to the class setting, so other settings and the trail are still
        // written.
        ASSERT_TRUE(lock->exec("CREATE TRIGGER no_class_in BEFORE INSERT ON settings WHEN NEW.key = 'class' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                               "CREATE TRIGGER no_class_up BEFORE UPDATE ON settings WHEN NEW.key = 'class' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    const auto saved_before = testing::setting(*lab.hub, "class");
    testing::CapturedStdout out;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    const auto error = handle_start_class(*lab.hub, "sok (teacher)", "sok", "Maths");
    // Read between start and end, since the class is gone afterwards. The result is only stored
    // here and checked later, once output is no longer captured.
    const bool started = [&] {
        return classroom_state(*lab.hub).running_class.write([&](auto& running) {
            return running.has_value();
        });
    }();
    handle_end_class(*lab.hub, "sok (teacher)");
    const auto text = out.text();
    // Output is given back before the checks, so that their failure messages are printed and not
    // captured.
    out.restore();
    EXPECT_EQ(error, std::nullopt);
    EXPECT_TRUE(started);
    // Each search starts one character after the last match, so every warning counts once. Two are
    // expected: one from the start and one from the end.
    std::size_t warnings = 0;
    for (auto at = text.find("WARN kiv_hub: could not save the class"); at != std::string::npos;
         at = text.find("WARN kiv_hub: could not save the class", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << text;
    EXPECT_EQ(testing::setting(*lab.hub, "class"), saved_before);
    const auto rows = testing::audit_rows(*lab.hub);
    // Guards the index below: rows.size() - 2 would wrap round with fewer than two rows.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 2].action, "start_class");
    EXPECT_EQ(rows.back().action, "end_class");
    EXPECT_EQ(lab.take_events().size(), 2u);
}

// A teacher's recorded watching takes effect when a class starts and stops
// at its end; an admin's is untouched.
TEST(Classes, TeachersWatchingFollowsTheClass) {
    testing::PresentingLab lab;
    lab.online("pc-t");
    lab.online("pc-adm");
    {
        classroom_state(*lab.hub).watching.write([&](auto& watching) {
            // Both consoles are recorded before any class runs. They differ in the first field:
            // false for the teacher's console, whose watching of pc-t waits for a class, and true
            // for the admin's.
            watching.consoles[5] = ConsoleWatch{false, {"pc-t"}, std::nullopt};
            watching.consoles[6] = ConsoleWatch{true, {"pc-adm"}, std::nullopt};
        });
    }
    // Copies the device map out and then reads the latest value on the PC's link. The link is used
    // without a check, so the id must belong to a PC that was brought online above.
    const auto watch_of = [&](const std::string& id) {
        const auto devices_now = lab.hub->devices.read([](const DeviceMap& map) { return map; });
        return devices_now.at(id).link->watch->borrow();
    };
    // Taken from the hub's own configuration, so the test still holds when the thumbnail interval
    // or width changes.
    const WatchWanted thumbs{{lab.hub->config.thumb_every_ms, lab.hub->config.thumb_width}, false, false};
    struct Step {
        std::string name;
        bool start;
        std::optional<WatchWanted> teacher_pc;
    };
    // The third step shows that ending a class only suspends the teacher's watching: nothing
    // records it again, yet pc-t gets the same thumbnails at the next start.
    const std::vector<Step> steps{
        {"class starts", true, thumbs},
        {"class ends", false, std::nullopt},
        {"again", true, thumbs},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.start) {
            ASSERT_EQ(handle_start_class(*lab.hub, "sok (teacher)", "sok", "Maths"), std::nullopt);
        } else {
            handle_end_class(*lab.hub, "sok (teacher)");
        }
        EXPECT_EQ(watch_of("pc-t"), s.teacher_pc);
    }
}

TEST(Classes, TwoStartsAtOnceOneWins) {
    testing::PresentingLab lab;
    for (int round = 0; round < 50; ++round) {
        // The threads spin on this flag until all four exist. Without it the first start could be
        // over before the last thread was created, and the starts would hardly ever overlap.
        std::atomic<bool> go{false};
        std::vector<std::optional<std::string>> errors(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes only its own slot, and the slots are read after the joins, so they need no
            // lock.
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                errors[i] = handle_start_class(*lab.hub, "t (teacher)", "t", "Class " + std::to_string(i));
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        int won = 0;
        std::string winner;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (!errors[i]) {
                ++won;
                winner = "Class " + std::to_string(i);
            } else {
                // The three losers must get the same answer as a start that comes later, not some
                // store or internal error.
                EXPECT_EQ(*errors[i], class_running_text);
            }
        }
        ASSERT_EQ(won, 1);
        // Memory and store must name the same winner; a loser that saved before it was refused
        // would show up here.
        const auto saved = read_class(testing::setting(*lab.hub, "class").value_or(""));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->view.name, winner);
        // Without this end the next round would find a class running and have no winner.
        handle_end_class(*lab.hub, "t (teacher)");
    }
    const auto rows = testing::audit_rows(*lab.hub);
    // 50 rounds with one successful start and one end each make 100 rows; the three refused starts
    // of a round leave none.
    EXPECT_EQ(rows.size(), 100u);
}

TEST(Classes, EndsByItselfAtTheFirstTickAfterFourHours) {
    testing::PresentingLab lab;
    const auto t0 = lab.clock->now_ms();
    ASSERT_EQ(handle_start_class(*lab.hub, "sok (teacher)", "sok", "Maths"), std::nullopt);
    HousekeepingState state;
    // One millisecond short of the limit the class must survive a tick; at exactly the limit,
    // further down, the tick must end it. The pair pins the comparison as inclusive.
    lab.clock->set_ms(t0 + class_limit_ms - 1);
    housekeeping_tick(*lab.hub, state);
    {
        classroom_state(*lab.hub).running_class.write([&](auto& running) {
            ASSERT_TRUE(running);
        });
    }
    // Removes the event of the start, so the single event counted at the end is the one the tick
    // sent.
    lab.take_events();
    testing::CapturedStdout out;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    lab.clock->set_ms(t0 + class_limit_ms);
    housekeeping_tick(*lab.hub, state);
    const auto text = out.text();
    out.restore();
    EXPECT_NE(text.find("INFO kiv_hub: ended by itself after 4 hours class=Maths"), std::string::npos) << text;
    {
        classroom_state(*lab.hub).running_class.write([&](auto& running) {
            EXPECT_FALSE(running);
        });
    }
    EXPECT_FALSE(class_running(*lab.hub));
    EXPECT_EQ(testing::setting(*lab.hub, "class"), std::optional<std::string>(""));
    const auto rows = testing::audit_rows(*lab.hub);
    ASSERT_FALSE(rows.empty());
    // The entry carries the hub's own fixed name and not that of the teacher who started the
    // class, so the trail tells an automatic end from one made by a person.
    EXPECT_EQ(rows.back().actor, "Talvek Kiv");
    EXPECT_EQ(rows.back().action, "end_class");
    EXPECT_EQ(rows.back().detail, "Maths \u00b7 ended by itself after 4 hours");
    const auto events = lab.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(class_in(events.front()).has_value());
}

// Covers a class that passes its limit while no hub is open, so that no tick could end it. The
// limit is inclusive here as well.
TEST(Classes, ReopeningKeepsAYoungClassAndEndsAnOldOne) {
    struct Case {
        std::string name;
        // Time from the start of the class to the reopening: 3 * 3'600'000 is 10,800,000 ms, or
        // three hours.
        std::uint64_t later_ms;
        bool kept;
    };
    const std::vector<Case> cases{
        {"3 hours in", 3 * 3'600'000, true},
        {"just under 4 hours", class_limit_ms - 1, true},
        {"exactly 4 hours", class_limit_ms, false},
        {"5 hours in", 5 * 3'600'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the hubs and so destroyed after them: the directory outlives each hub
        // that has its files open.
        testing::TempDir dir;
        auto clock = std::make_shared<ManualClock>();
        const auto t0 = clock->now_ms();
        {
            // This hub is gone at the end of the block, so the class can reach the second hub only
            // through the files in dir.
            auto hub = testing::open_test_hub(dir.path(), std::chrono::seconds(5), clock);
            ASSERT_EQ(handle_start_class(*hub, "sok (teacher)", "sok", "Maths"), std::nullopt);
        }
        clock->set_ms(t0 + c.later_ms);
        auto hub = testing::open_test_hub(dir.path(), std::chrono::seconds(5), clock);
        // The classroom's start step, as the served hub runs it.
        auto stale = restore_class(*hub);
        ASSERT_TRUE(stale) << stale.error().full_text();
        // Restoring can fail, find nothing to end, or hand back a class that is too old. That
        // class is not ended by restore_class itself; the caller passes it on, and the end then
        // gets its trail entry.
        if (*stale) end_stale_class(*hub, **stale);
        const std::optional<ClassState> running = classroom_state(*hub).running_class.copy();
        EXPECT_EQ(running.has_value(), c.kept);
        EXPECT_EQ(class_running(*hub), c.kept);
        const auto rows = testing::audit_rows(*hub);
        ASSERT_FALSE(rows.empty());
        if (c.kept) {
            // The start time is still t0 and not the time of reopening; otherwise each restart
            // would give the class another four hours.
            EXPECT_EQ(running->view, (protocol::ClassView{"Maths", "sok", t0}));
            EXPECT_EQ(running->actor, "sok (teacher)");
            // Restoring a class adds nothing to the trail: the newest entry is still that of the
            // original start.
            EXPECT_EQ(rows.back().action, "start_class");
        } else {
            EXPECT_EQ(testing::setting(*hub, "class"), std::optional<std::string>(""));
            EXPECT_EQ(rows.back().actor, "Talvek Kiv");
            EXPECT_EQ(rows.back().detail, "Maths \u00b7 ended by itself after 4 hours");
        }
    }
}

}  // namespace
}  // namespace kiv::hub
