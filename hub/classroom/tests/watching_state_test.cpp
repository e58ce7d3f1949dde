/*
 * Checks how the requests of all consoles are combined into the settings each PC gets. The shared
 * state is a Watching: the class flag, what each console watches or shows full size, and the
 * control grants. The first tests build one by hand and call the plain functions on it, the later
 * ones go through the hub, where a change of that state is followed by writing the cells of the
 * PCs it affects. Full size wins over thumbnails, and a teacher's wishes count during a class
 * only. Cells, stored pictures, log lines and audit rows show what was changed and what was left
 * alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/consoles/push_task.hpp"
#include "kiv/hub/classroom/watch_thumbnails.hpp"
#include "kiv/hub/classroom/watching_requests.hpp"
#include "watching_test_support.hpp"

namespace kiv::hub {
namespace {

using watching_testing::live;
using watching_testing::thumbs;
using watching_testing::WatchLab;

// Steps that build on each other: control also sets the full-size view, because a grant counts
// only together with it.
enum class Shows { watch, live, control };

// One console (id 5) over one PC, by role, class and what it asked for.
TEST(WatchingState, RulesByUserClassAndRequest) {
    WatchLab lab;
    const auto& hub = *lab.hub;
    struct Case {
        bool admin;
        bool class_running;
        Shows shows;
        std::optional<WatchWanted> wanted;
        bool sees;
        std::size_t pruned;
    };
    // Admins see the PC with or without a class. The three rows of a teacher outside a class want
    // nothing, and the last of them is the one place where a grant is pruned.
    const std::vector<Case> cases{
        {true, false, Shows::watch, thumbs(hub), true, 0},
        {true, false, Shows::live, live(hub), true, 0},
        {true, false, Shows::control, live(hub, true), true, 0},
        {true, true, Shows::watch, thumbs(hub), true, 0},
        {true, true, Shows::live, live(hub), true, 0},
        {true, true, Shows::control, live(hub, true), true, 0},
        {false, false, Shows::watch, std::nullopt, false, 0},
        {false, false, Shows::live, std::nullopt, false, 0},
        {false, false, Shows::control, std::nullopt, false, 1},
        {false, true, Shows::watch, thumbs(hub), true, 0},
        {false, true, Shows::live, live(hub), true, 0},
        {false, true, Shows::control, live(hub, true), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "admin " << c.admin << " class " << c.class_running << " shows "
                                        << static_cast<int>(c.shows));
        // Built from nothing for each case, because prune_controls changes it at the end.
        Watching w;
        w.class_running = c.class_running;
        w.consoles[5].admin = c.admin;
        if (c.shows == Shows::watch) w.consoles[5].watched = {"pc-1"};
        // Control takes this branch as well, so its grant matches a PC the console shows full
        // size.
        if (c.shows != Shows::watch) w.consoles[5].live = "pc-1";
        if (c.shows == Shows::control) w.grants["pc-1"] = ControlGrant{5, "Ada (admin)", "Ada"};

        EXPECT_EQ(watch_wanted_for(hub, w, "pc-1"), c.wanted);
        // A PC that no console asked for has no settings, whatever the role or class.
        EXPECT_EQ(watch_wanted_for(hub, w, "pc-2"), std::nullopt);
        EXPECT_EQ(pcs_seen_by(w, 5), c.sees ? std::set<std::string>{"pc-1"} : std::set<std::string>{});
        EXPECT_EQ(console_sees_pc(w, 5, "pc-1"), c.sees);
        // Console 6 was never added, and asking about it must simply give false.
        EXPECT_FALSE(console_sees_pc(w, 6, "pc-1"));
        // This set ignores role and class: it holds pc-1 even in the rows where the teacher sees
        // nothing. That way a PC is still considered when a change of class turns its settings on
        // or off.
        EXPECT_EQ(pcs_in_watching(w), std::set<std::string>{"pc-1"});
        auto pruned = prune_controls(w);
        EXPECT_EQ(pruned.size(), c.pruned);
        // In the control rows one grant existed, so 1 minus the pruned ones is left. The other
        // rows had none.
        EXPECT_EQ(w.grants.size(), c.shows == Shows::control ? 1 - c.pruned : 0);
    }
}

// A grant stays only while its own console shows that PC full size.
TEST(WatchingState, GrantsHoldOnlyForTheirOwnFullSizeView) {
    WatchLab lab;
    Watching w;
    // Console 1 shows pc-1 full size but holds no grant. Console 2 holds both grants, although it
    // has pc-1 as a thumbnail only.
    w.consoles[1] = ConsoleWatch{true, {}, std::string("pc-1")};
    w.consoles[2] = ConsoleWatch{true, {"pc-1"}, std::string("pc-2")};
    w.grants["pc-1"] = ControlGrant{2, "Bo (admin)", "Bo"};  // console 2 shows pc-2, not pc-1
    w.grants["pc-2"] = ControlGrant{2, "Bo (admin)", "Bo"};
    // pc-1 is live because of console 1, yet without control: the grant belongs to console 2, and
    // two consoles' rights are not added up. This holds even before the grant is pruned.
    EXPECT_EQ(watch_wanted_for(*lab.hub, w, "pc-1"), live(*lab.hub, false));
    EXPECT_EQ(watch_wanted_for(*lab.hub, w, "pc-2"), live(*lab.hub, true));
    auto pruned = prune_controls(w);
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].first, "pc-1");
    EXPECT_EQ(pruned[0].second.by, "Bo");
    EXPECT_TRUE(w.grants.contains("pc-2"));
}

TEST(WatchingState, WatchSetLimits) {
    // Entry counts are chosen around the limit of 500: two lists of 600 go past it, and 499
    // repeats leave room for one more.
    std::vector<std::string> distinct, repeated(600, "pc-1"), dup_then_more(499, "dup");
    for (int i = 0; i < 600; ++i) {
        char id[16];
        // "pc-000" to "pc-599" are six characters and a terminating zero, which fit the buffer of
        // 16.
        std::snprintf(id, sizeof id, "pc-%03d", i);
        distinct.push_back(id);
    }
    // With 499 repeats in front, "a" is entry 500 and is kept, "b" is entry 501 and is not.
    dup_then_more.insert(dup_then_more.end(), {"a", "b"});
    const std::string longest(64, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> devices;
        std::size_t size;
        std::vector<std::string> in, out;
    };
    // The limit counts well-formed entries before duplicates are merged, and ids that are not well
    // formed do not use it up. So 499 repeats and "a" fill it with a set of just 2, while "late"
    // still gets in after 700 bad ids. An id may have 64 characters but not 65.
    const std::vector<Case> cases{
        {"600 distinct", distinct, 500, {"pc-000", "pc-499"}, {"pc-500", "pc-599"}},
        {"bad ids", {"", std::string(65, 'a'), "pc 1", "pc/1", "\xc3\xa9", "ok", longest}, 2, {"ok", longest}, {}},
        {"one id 600 times", repeated, 1, {"pc-1"}, {}},
        {"repeats count", dup_then_more, 2, {"dup", "a"}, {"b"}},
        {"invalid ids do not count", [] {
             // "no way" contains a space and is therefore not a valid id.
             std::vector<std::string> v(700, "no way");
             v.push_back("late");
             return v;
         }(), 1, {"late"}, {}},
    };
    for (const auto& c : cases) {
        auto set = watch_set_from(c.devices);
        EXPECT_EQ(set.size(), c.size) << c.what;
        for (const auto& id : c.in) EXPECT_TRUE(set.contains(id)) << c.what << " " << id;
        for (const auto& id : c.out) EXPECT_FALSE(set.contains(id)) << c.what << " " << id;
    }
}

TEST(WatchingState, WellFormedIds) {
    // Allowed are 1 to 64 characters; letters, digits, dot, underscore and hyphen pass. The last
    // id is built with its length of 3, since a plain literal would end at the zero byte and test
    // the valid "pc" instead.
    const std::vector<std::pair<std::string, bool>> cases{
        {"pc-1", true},     {"A.b_c-9", true},         {std::string(64, 'a'), true}, {"", false},
        {"pc 1", false},    {"pc/1", false},           {"\xc3\xa9", false},          {std::string(65, 'a'), false},
        {"pc\n1", false},   {std::string("pc\0", 3), false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_pc_id(id), ok) << id;
}

// Only PCs whose settings change are written; one that now wants nothing
// loses its stored picture; every changed PC's rate clock starts again.
TEST(WatchingState, RecomputePublishesOnlyChangedPcs) {
    WatchLab lab;
    for (const char* id : {"pc-1", "pc-2", "pc-3"}) {
        // Stored before anyone watches, so there is a picture to lose and a clock to reset.
        lab.add_pc(id);
        lab.store_picture(id, 1);
    }
    auto& hub = *lab.hub;
    (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1", "pc-2"});
    (void)handle_watch(hub, 2, true, "Bo (admin)", {"pc-2", "pc-3"});
    EXPECT_EQ(lab.cell("pc-1"), thumbs(hub));
    EXPECT_EQ(lab.cell("pc-3"), thumbs(hub));
    // From here on, cell_written reports new writes only.
    lab.forget_writes();
    // The first watching changed the settings and so reset the rate clocks. New pictures set them
    // again, so a zero below can come only from the release.
    for (const char* id : {"pc-1", "pc-2", "pc-3"}) lab.store_picture(id, 2);

    kiv::log::init_logging(kiv::log::parse_filter("debug"));
    testing::CapturedStdout out;
    // Console 1 watched pc-1 and pc-2. pc-2 is still watched by console 2 with the same settings,
    // so pc-1 alone changes and the log says changed=1.
    release_console_views(hub, 1);
    auto text = out.text();
    EXPECT_NE(text.find("thumbnail watching changed"), std::string::npos) << text;
    EXPECT_NE(text.find("changed=1"), std::string::npos) << text;

    // A written empty value and a cell that was not touched both read as empty, so the write is
    // checked separately.
    EXPECT_TRUE(lab.cell_written("pc-1"));
    EXPECT_EQ(lab.cell("pc-1"), std::nullopt);
    EXPECT_FALSE(lab.has_picture("pc-1"));
    // Zero means the rate clock was started again.
    EXPECT_EQ(lab.picture_at("pc-1"), 0u);
    for (const char* id : {"pc-2", "pc-3"}) {
        // pc-2 lost a viewer and pc-3 was not involved. Unchanged settings must not cause a write,
        // a lost picture or a new rate clock.
        EXPECT_FALSE(lab.cell_written(id)) << id;
        EXPECT_TRUE(lab.has_picture(id)) << id;
        EXPECT_NE(lab.picture_at(id), 0u) << id;
    }

    // Forgetting twice changes and logs nothing.
    testing::CapturedStdout again;
    release_console_views(hub, 1);
    EXPECT_EQ(again.text().find("thumbnail watching changed"), std::string::npos);
    // The captures are nested, so the inner one is undone before the outer.
    again.restore();
    out.restore();
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    // The write of pc-1 was already used up by the checks above, so a mark here would mean the
    // second release wrote again.
    for (const char* id : {"pc-1", "pc-2", "pc-3"}) EXPECT_FALSE(lab.cell_written(id)) << id;

    // The other admin's watching ends: both its PCs change, under one line.
    kiv::log::init_logging(kiv::log::parse_filter("debug"));
    testing::CapturedStdout last;
    // Forgetting the whole console ends its watching too, with pc-2 and pc-3 counted in one log
    // line.
    forget_console(hub, 2);
    text = last.text();
    last.restore();
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    EXPECT_NE(text.find("changed=2"), std::string::npos) << text;
    EXPECT_EQ(lab.cell("pc-2"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-3"), std::nullopt);
    classroom_state(hub).watching.write([&](auto& watching) {
        // The entries themselves are removed, so consoles that are gone do not pile up in the
        // shared state.
        EXPECT_TRUE(watching.consoles.empty());
    });
}

// A teacher's watching outside a class is kept but has no effect until a
// class starts, and loses it when the class ends.
TEST(WatchingState, TeacherWatchingFollowsTheClass) {
    WatchLab lab;
    lab.add_pc("pc-1");
    lab.add_pc("pc-2");
    lab.store_picture("pc-1", 1);
    auto& hub = *lab.hub;
    // The request is accepted and kept, but Tia sees nothing yet: no pictures come back, no cell
    // is written and the stored picture stays.
    auto pictures = handle_watch(hub, 3, false, "Tia (teacher)", {"pc-1", "pc-2"});
    EXPECT_TRUE(pictures.empty());
    EXPECT_FALSE(lab.cell_written("pc-1"));
    EXPECT_TRUE(lab.actions().empty());
    EXPECT_TRUE(lab.has_picture("pc-1"));

    // No new watch message is sent. Starting the class alone puts the kept list into effect.
    set_class_running(hub, true);
    EXPECT_EQ(lab.cell("pc-1"), thumbs(hub));
    EXPECT_EQ(lab.cell("pc-2"), thumbs(hub));
    // Thumbnails are asked for once a second at a width of 480.
    EXPECT_EQ(lab.cell("pc-1")->thumbnails.every_ms, 1000u);
    EXPECT_EQ(lab.cell("pc-1")->thumbnails.width, 480u);

    set_class_running(hub, false);
    EXPECT_EQ(lab.cell("pc-1"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-2"), std::nullopt);
    // A teacher's watching leaves no audit row at any point here, before, during or after the
    // class.
    EXPECT_TRUE(lab.actions().empty());
}

// "watch_outside_class" once per admin console until a class starts and
// ends, or the console is forgotten; never during a class, never for a teacher.
TEST(WatchingState, OutsideClassAuditOncePerConsole) {
    WatchLab lab;
    auto& hub = *lab.hub;
    // The count is the running total of audit rows after the step, not the number the step adds.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::size_t audits;
    };
    // The steps run on one hub and depend on their order. An empty list neither writes the row nor
    // allows a second one, so emptying and watching again stays at 1. The end of a class allows it
    // again, giving 2, and so does forgetting the console, giving 3. In the last list "bad id" is
    // dropped and pc-9 remains, which is enough for Bo's row.
    const std::vector<Step> steps{
        {"teacher", [&] { (void)handle_watch(hub, 9, false, "Tia (teacher)", {"pc-1"}); }, 0},
        {"admin, empty list", [&] { (void)handle_watch(hub, 1, true, "Ada (admin)", {}); }, 0},
        {"admin, first", [&] { (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1"}); }, 1},
        {"admin, again", [&] { (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-2"}); }, 1},
        {"admin, emptied and again", [&] {
             (void)handle_watch(hub, 1, true, "Ada (admin)", {});
             (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1"});
         }, 1},
        {"during a class", [&] {
             // Watching a further PC while the class runs must not add a row.
             set_class_running(hub, true);
             (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-3"});
         }, 1},
        {"after the class", [&] {
             // The class has to end before the request; the same request during the class would
             // leave the count at 1.
             set_class_running(hub, false);
             (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1"});
         }, 2},
        {"forgotten console", [&] {
             forget_console(hub, 1);
             (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1"});
         }, 3},
        {"another admin", [&] { (void)handle_watch(hub, 2, true, "Bo (admin)", {"bad id", "pc-9"}); }, 4},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(lab.actions().size(), step.audits) << step.what;
    }
    auto rows = testing::audit_rows(hub);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.action, "watch_outside_class");
        // The target is a fixed text and not the list of ids, because the row is written once
        // while the list may change afterwards. Nothing is sent to a PC for it, so both counts are
        // 0.
        EXPECT_EQ(row.targets, "every PC on screen");
        EXPECT_EQ(row.sent, 0);
        EXPECT_EQ(row.ok, 0);
        EXPECT_FALSE(row.detail);
    }
    EXPECT_EQ(rows[3].actor, "Bo (admin)");
}

TEST(WatchingState, FullSizeOverridesThumbnailsAndGoesBack) {
    WatchLab lab;
    lab.add_pc("pc-1");
    auto& hub = *lab.hub;
    (void)handle_watch(hub, 1, true, "Ada (admin)", {"pc-1"});
    EXPECT_EQ(lab.cell("pc-1"), thumbs(hub));
    // The callback changes the shared state, and the call then works out which PCs now want other
    // settings and writes their cells.
    recompute_watch_wanted(hub, 2, [](Watching& w) {
        // No class is running, so the full-size view counts only because console 2 belongs to an
        // admin.
        note_admin_console(w, 2, true);
        w.consoles[2].live = "pc-1";
    });
    EXPECT_EQ(lab.cell("pc-1"), live(hub));
    // Full size asks for ten pictures a second at a width of 1280, against one a second at 480 for
    // thumbnails.
    EXPECT_EQ(lab.cell("pc-1")->thumbnails.every_ms, 100u);
    EXPECT_EQ(lab.cell("pc-1")->thumbnails.width, 1280u);
    // Console 1's thumbnail request stayed in place under the full-size view, so the PC returns to
    // it without a new message.
    release_console_views(hub, 2);
    EXPECT_EQ(lab.cell("pc-1"), thumbs(hub));
}

// The stored pictures of newly seen PCs come back once, shared, not copied;
// ids of PCs not known yet stay in the set and count once the PC is there.
TEST(WatchingState, NewlySeenPicturesAndUnknownIds) {
    WatchLab lab;
    lab.add_pc("pc-1");
    lab.add_pc("pc-2");
    lab.add_pc("pc-3");
    lab.store_picture("pc-1", 1);
    lab.store_picture("pc-2", 2);
    auto& hub = *lab.hub;
    // pc-9 is not a known PC. It is accepted without an error and simply brings no picture.
    auto first = handle_watch(hub, 1, true, "Ada (admin)", {"pc-1", "pc-9"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].device_id, "pc-1");
    {
        // The map is copied out of the lock, but the copy shares its frames. Equal addresses
        // therefore prove that the returned picture is the stored one and not a duplicate.
        const auto devices_now = hub.devices.read([](const DeviceMap& map) { return map; });
        EXPECT_EQ(first[0].frame.get(), devices_now.at("pc-1").picture->frame.get());
    }
    // The order of the list does not matter; what counts is which PCs were not seen before this
    // request.
    auto second = handle_watch(hub, 1, true, "Ada (admin)", {"pc-3", "pc-2", "pc-1", "pc-9"});
    ASSERT_EQ(second.size(), 1u);  // pc-3 holds no picture, pc-1 was seen already
    EXPECT_EQ(second[0].device_id, "pc-2");
    {
        classroom_state(hub).watching.write([&](auto& watching) {
            // The unknown id is kept and already has settings worked out for it, so the PC can be
            // given them once it is known.
            EXPECT_TRUE(watching.consoles.at(1).watched.contains("pc-9"));
            EXPECT_EQ(watch_wanted_for(hub, watching, "pc-9"), thumbs(hub));
        });
    }
    // An empty list ends it: PCs watched only here want nothing and lose their pictures.
    EXPECT_TRUE(handle_watch(hub, 1, true, "Ada (admin)", {}).empty());
    // Nobody else watches pc-2, so its cell is emptied and its stored picture goes with it.
    EXPECT_EQ(lab.cell("pc-2"), std::nullopt);
    EXPECT_FALSE(lab.has_picture("pc-2"));
}

}  // namespace
}  // namespace kiv::hub
