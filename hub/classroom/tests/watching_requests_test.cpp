/*
 * Sends watch, live_view and control messages through the dispatcher and checks what the console
 * gets back and what the hub records. Answers take different paths: refusals of a live view arrive
 * as error events, stored pictures arrive in the console's own picture queue, and a watch is not
 * answered at all. The effect on a PC is read from its settings cell and the traces from the audit
 * rows. The last test drops a console that watches, shows and controls at once, and checks that
 * each of these ends a single time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/classroom/live_view.hpp"
#include "kiv/hub/classroom/take_control.hpp"
#include "watching_test_support.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;
using protocol::Role;
using watching_testing::live;
using watching_testing::send;
using watching_testing::TestConsole;
using watching_testing::thumbs;
using watching_testing::WatchLab;

// Picks the messages of the error events in their order and skips other kinds, so an empty result
// means no refusal.
std::vector<std::string> error_texts(const std::vector<ConsoleEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (auto* error = std::get_if<ConsoleEvent::Error>(&e.value)) out.push_back(error->message);
    }
    return out;
}

// live_view through the dispatcher: refusals as error events, a newly chosen
// PC audited once with its shown name and its stored picture sent at once.
TEST(WatchingRequests, LiveViewTable) {
    WatchLab lab;
    lab.add_pc("pc-1");
    lab.add_pc("pc-2");
    lab.add_offline_pc("pc-3", std::string("Back row"));
    lab.set_name("pc-1", "Desk 1");
    // pc-1 alone has a stored picture, so no other choice in the table can deliver one.
    lab.store_picture("pc-1", 7);
    TestConsole ada(*lab.hub, lab.runtime.executor(), "Ada", Role::admin);
    TestConsole tia(*lab.hub, lab.runtime.executor(), "Tia", Role::teacher);
    struct Case {
        const char* what;
        TestConsole* console;
        std::optional<std::string> device;
        std::function<void()> before;
        std::vector<std::string> errors;
        std::vector<std::string> audited;  // targets of new "view_screen" entries
        std::size_t pictures;
    };
    // The rows share one lab and run in order. "The PC already shown" relies on the row before it,
    // and both closing rows on a view opened earlier. A malformed or empty id gets the same text
    // as an unknown one. Outside a class a teacher is refused a view but may close one without an
    // error.
    const std::vector<Case> cases{
        {"admin, unknown PC", &ada, "pc-x", {}, {"unknown PC"}, {}, 0},
        {"admin, malformed id", &ada, "pc 1", {}, {"unknown PC"}, {}, 0},
        {"admin, empty id", &ada, "", {}, {"unknown PC"}, {}, 0},
        {"teacher outside a class", &tia, "pc-2", {}, {"Start a class to see the students' screens."}, {}, 0},
        {"teacher closes outside a class", &tia, std::nullopt, {}, {}, {}, 0},
        {"admin chooses a PC", &ada, "pc-1", {}, {}, {"Desk 1"}, 1},
        {"admin, the PC already shown", &ada, "pc-1", {}, {}, {}, 0},
        {"admin, an offline known PC", &ada, "pc-3", {}, {}, {"Back row"}, 0},
        {"admin closes the view", &ada, std::nullopt, {}, {}, {}, 0},
        {"admin closes again", &ada, std::nullopt, {}, {}, {}, 0},
        {"teacher in a class", &tia, "pc-2", [&] { set_class_running(*lab.hub, true); }, {}, {"host-pc-2"}, 0},
    };
    // Marks how many audit rows earlier cases account for. With one row seen, a case that adds a
    // second is compared with that second row alone.
    std::size_t seen_rows = 0;
    for (const auto& c : cases) {
        // Most cases leave this empty; an empty std::function is false and must not be called, as
        // that would throw.
        if (c.before) c.before();
        send(lab, *c.console, ConsoleMessage::LiveView{c.device});
        EXPECT_EQ(error_texts(c.console->replies()), c.errors) << c.what;
        auto rows = testing::audit_rows(*lab.hub);
        std::vector<std::string> audited;
        for (std::size_t i = seen_rows; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].action, "view_screen") << c.what;
            // The audit row names the console that asked, with its role.
            EXPECT_EQ(rows[i].actor, c.console->actor) << c.what;
            EXPECT_EQ(rows[i].sent, 1);
            EXPECT_EQ(rows[i].ok, 1);
            EXPECT_FALSE(rows[i].detail);
            audited.push_back(rows[i].targets);
        }
        seen_rows = rows.size();
        // Targets use the shown name when there is one: "Desk 1" and "Back row", but "host-pc-2"
        // for the PC without a name. Closing a view and choosing the same PC again add no row.
        EXPECT_EQ(audited, c.audited) << c.what;
        auto pictures = c.console->pictures();
        EXPECT_EQ(pictures.size(), c.pictures) << c.what;
        for (const auto& p : pictures) EXPECT_EQ(p.device_id, "pc-1");
    }
    // Ada closed her view, so nobody wants pc-1. Tia's view from the last case is still open, so
    // pc-2 stays live.
    EXPECT_EQ(lab.cell("pc-1"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-2"), live(*lab.hub));
}

// watch has no answer; the newly seen PCs' stored pictures reach the
// console's picture queue, and a full queue drops the rest silently.
TEST(WatchingRequests, WatchQueuesPictures) {
    WatchLab lab;
    TestConsole ada(*lab.hub, lab.runtime.executor(), "Ada", Role::admin);
    // A queue of two replaces the console's own before anything is sent, so three stored pictures
    // overflow it by one.
    ada.record.pictures = std::make_shared<BoundedQueue<PcPicture>>(lab.runtime.executor(), 2);
    for (const char* id : {"pc-1", "pc-2", "pc-3"}) {
        lab.add_pc(id);
        lab.store_picture(id, 1);
    }
    send(lab, ada, ConsoleMessage::Watch{{"pc-1", "pc-2", "pc-3"}});
    EXPECT_TRUE(ada.replies().empty());
    // Three pictures were ready and two fit. The third is lost without an error reply.
    EXPECT_EQ(ada.pictures().size(), 2u);
    // The full queue must not affect the settings: the PC whose picture was dropped is watched
    // like the others.
    for (const char* id : {"pc-1", "pc-2", "pc-3"}) EXPECT_EQ(lab.cell(id), thumbs(*lab.hub)) << id;
    // The same list again brings no newly seen PC, so no stored picture is sent, not even the one
    // dropped before.
    send(lab, ada, ConsoleMessage::Watch{{"pc-1", "pc-2", "pc-3"}});
    EXPECT_TRUE(ada.pictures().empty());
}

// The console signs in as someone else on the same connection: everything
// the admin held in the live classroom ends, once.
TEST(WatchingRequests, ForgottenConsoleGivesEverythingBack) {
    WatchLab lab;
    lab.add_pc("pc-1");
    lab.add_pc("pc-2");
    auto events = lab.hub->events->subscribe();
    TestConsole ada(*lab.hub, lab.runtime.executor(), "Ada", Role::admin);
    TestConsole bo(*lab.hub, lab.runtime.executor(), "Bo", Role::admin);
    // Ada watches both PCs and Bo one of them, so pc-1 depends on Ada alone while pc-2 has a
    // second viewer.
    send(lab, ada, ConsoleMessage::Watch{{"pc-1", "pc-2"}});
    send(lab, bo, ConsoleMessage::Watch{{"pc-2"}});
    // The full-size view has to come before the control request, which would be refused without
    // it.
    send(lab, ada, ConsoleMessage::LiveView{std::string("pc-1")});
    send(lab, ada, ConsoleMessage::Control{"r1", std::string("pc-1")});
    // The rest of the test means nothing unless Ada really holds the PC, so it stops here if she
    // does not.
    ASSERT_EQ(lab.cell("pc-1"), live(*lab.hub, true));
    ASSERT_EQ(lab.controlled_by("pc-1"), "Ada");
    (void)watching_testing::drain_events(*events);
    // Earlier messages have written rows of their own, so the release is checked against this
    // count.
    const auto before = lab.actions().size();

    forget_console(*lab.hub, ada.id());
    // The watch, the full-size view and the grant on pc-1 end in one call. The cell goes straight
    // to empty and does not fall back to thumbnails.
    EXPECT_EQ(lab.cell("pc-1"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-2"), thumbs(*lab.hub));  // the other admin still watches it
    EXPECT_EQ(lab.controlled_by("pc-1"), std::nullopt);
    auto rows = testing::audit_rows(*lab.hub);
    // Ending the watch and the view writes nothing; the one new row is the release of control.
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().action, "release_control");
    EXPECT_EQ(rows.back().actor, "Ada (admin)");
    EXPECT_EQ(rows.back().targets, "host-pc-1");
    auto sent = watching_testing::drain_events(*events);
    // One event for three things ended: only the holder's name is part of what the consoles are
    // told.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<ConsoleEvent::Device>(sent[0].value).device.controlled_by, std::nullopt);

    // Clears the record of cell writes, so the checks below see just what the second call does.
    lab.forget_writes();
    // Forgetting a console that holds nothing must be harmless: no second release, no event and no
    // cell written, not even with an unchanged value.
    forget_console(*lab.hub, ada.id());
    EXPECT_EQ(lab.actions().size(), before + 1);
    EXPECT_TRUE(watching_testing::drain_events(*events).empty());
    EXPECT_FALSE(lab.cell_written("pc-1"));
    EXPECT_FALSE(lab.cell_written("pc-2"));
}

}  // namespace
}  // namespace kiv::hub
