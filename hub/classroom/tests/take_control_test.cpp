/*
 * Checks who may take control of a PC, what a grant changes and how it ends. Most requests travel
 * through the dispatcher as console messages: a console first shows the PC full size, then asks
 * for control, and reads its answer from its own replies. A grant shows up in several places that
 * have to agree: the PC's settings cell, the holder's name on the device, the audit rows and the
 * device events. Grants end when the holder gives back, shows another PC or loses the right to see
 * it. The release and the race between consoles are tested by calling the handlers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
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

// The answer of the one control request just sent.
ConsoleEvent::Done control(WatchLab& lab, TestConsole& console, std::optional<std::string> device) {
    // The request id is fixed, so the table test can check that the answer carries it back.
    send(lab, console, ConsoleMessage::Control{"req-1", std::move(device)});
    // Repeated calls on one console still expect a single reply, so replies() has to hand out each
    // event once.
    auto replies = console.replies();
    EXPECT_EQ(replies.size(), 1u);
    // EXPECT does not stop the function, and back() on an empty vector is undefined. The empty
    // answer lets the caller's own checks fail instead.
    if (replies.empty()) return {};
    return std::get<ConsoleEvent::Done>(replies.back().value);
}

void view(WatchLab& lab, TestConsole& console, std::optional<std::string> device) {
    // An accepted live view has no answer and a refusal comes as an error event. The empty check
    // therefore catches a setup in which the view was not granted.
    send(lab, console, ConsoleMessage::LiveView{std::move(device)});
    EXPECT_TRUE(console.replies().empty());
}

// The six refusals come in their order: each case breaks only its own rule
// and those after it.
TEST(TakeControl, RefusalsInOrder) {
    struct Case {
        const char* what;
        std::function<void(WatchLab&, TestConsole& ada, TestConsole& tia, TestConsole& bo)> setup;
        bool by_teacher;
        std::optional<std::string> answer;
    };
    // Control is asked for pc-1 in each case, by Ada unless by_teacher is set. The early cases
    // leave later rules broken too: the offline PC is not shown either, yet the answer must be
    // about being offline.
    const std::vector<Case> cases{
        {"unknown PC", [](WatchLab& lab, TestConsole&, TestConsole&, TestConsole&) { lab.add_pc("pc-2"); }, false,
         "unknown PC"},
        {"offline, not shown either",
         [](WatchLab& lab, TestConsole&, TestConsole&, TestConsole&) { lab.add_offline_pc("pc-1"); }, false,
         "PC is offline"},
        {"agent without the feature, cannot control, not shown",
         [](WatchLab& lab, TestConsole&, TestConsole&, TestConsole&) { lab.add_pc("pc-1", {"lock"}, false); }, false,
         "This PC needs a newer Talvek Kiv. Update it in Settings \u2192 Student PCs."},
        {"cannot be controlled, not shown",
         [](WatchLab& lab, TestConsole&, TestConsole&, TestConsole&) { lab.add_pc("pc-1", {"control"}, false); },
         false, "Take Control does not work on this PC yet."},
        {"not shown full size",
         [](WatchLab& lab, TestConsole& ada, TestConsole&, TestConsole&) {
             // Neither a thumbnail of pc-1 nor a full-size view of pc-2 gives the right to control
             // pc-1.
             lab.add_pc("pc-1");
             lab.add_pc("pc-2");
             send(lab, ada, ConsoleMessage::Watch{{"pc-1"}});
             view(lab, ada, "pc-2");
         },
         false, "Show this PC full screen first."},
        {"teacher's view after the class ended",
         [](WatchLab& lab, TestConsole&, TestConsole& tia, TestConsole&) {
             // The class has to run first, because a teacher's live view is refused outside one.
             // Ending it then takes the right away although Tia did not close the view herself.
             lab.add_pc("pc-1");
             set_class_running(*lab.hub, true);
             view(lab, tia, "pc-1");
             set_class_running(*lab.hub, false);
         },
         true, "Show this PC full screen first."},
        {"another console holds it",
         [](WatchLab& lab, TestConsole& ada, TestConsole&, TestConsole& bo) {
             // Bo takes control first and Ada then shows the PC as well, so the existing grant is
             // the one rule left to refuse her.
             lab.add_pc("pc-1");
             view(lab, bo, "pc-1");
             EXPECT_TRUE(control(lab, bo, "pc-1").ok);
             view(lab, ada, "pc-1");
         },
         false, "Another teacher has control of this PC."},
        {"teacher in a class",
         [](WatchLab& lab, TestConsole&, TestConsole& tia, TestConsole&) {
             // The counterpart of the class-ended case: the same view while the class still runs
             // leads to a grant.
             lab.add_pc("pc-1");
             set_class_running(*lab.hub, true);
             view(lab, tia, "pc-1");
         },
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh lab for each case keeps PCs, grants and the class state of one case out of the
        // next.
        WatchLab lab;
        TestConsole ada(*lab.hub, lab.runtime.executor(), "Ada", Role::admin);
        TestConsole tia(*lab.hub, lab.runtime.executor(), "Tia", Role::teacher);
        TestConsole bo(*lab.hub, lab.runtime.executor(), "Bo", Role::admin);
        c.setup(lab, ada, tia, bo);
        // Taken after the setup, since the setup may write rows itself, such as view_screen or
        // Bo's take_control.
        const auto before = lab.actions();
        auto answer = control(lab, c.by_teacher ? tia : ada, "pc-1");
        EXPECT_EQ(answer.request_id, "req-1") << c.what;
        EXPECT_EQ(answer.ok, !c.answer) << c.what;
        EXPECT_EQ(answer.error, c.answer) << c.what;
        if (c.answer) {
            // A refused request leaves no audit row, a granted one leaves exactly one.
            EXPECT_EQ(lab.actions(), before) << c.what;
        } else {
            EXPECT_EQ(lab.actions().size(), before.size() + 1) << c.what;
        }
    }
}

TEST(TakeControl, GrantSwitchAndRelease) {
    WatchLab lab;
    lab.add_pc("pc-1");
    lab.add_pc("pc-2");
    // With a name set, audit rows name the PC as "Desk 1". Without one they would use its host
    // name, as "host-pc-1" in a later test.
    lab.set_name("pc-1", "Desk 1");
    // Subscribed before any request and drained after the view, so the events counted below come
    // from the control request alone.
    auto events = lab.hub->events->subscribe();
    TestConsole ada(*lab.hub, lab.runtime.executor(), "Ada", Role::admin);
    TestConsole bo(*lab.hub, lab.runtime.executor(), "Bo", Role::admin);
    view(lab, ada, "pc-1");
    (void)watching_testing::drain_events(*events);

    auto answer = control(lab, ada, "pc-1");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.error, std::nullopt);
    // The second argument of live is the control flag: the PC now gets full-size settings with
    // control switched on.
    EXPECT_EQ(lab.cell("pc-1"), live(*lab.hub, true));
    EXPECT_EQ(lab.controlled_by("pc-1"), "Ada");
    auto sent = watching_testing::drain_events(*events);
    // Taking control sends one device event, which tells the consoles the holder's name.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<ConsoleEvent::Device>(sent[0].value).device.controlled_by, "Ada");
    auto rows = testing::audit_rows(*lab.hub);
    ASSERT_EQ(rows.size(), 2u);  // view_screen, take_control
    EXPECT_EQ(rows[1].action, "take_control");
    EXPECT_EQ(rows[1].actor, "Ada (admin)");
    EXPECT_EQ(rows[1].targets, "Desk 1");
    EXPECT_EQ(rows[1].sent, 1);
    EXPECT_EQ(rows[1].ok, 1);

    // Again from the holder: success, nothing more.
    EXPECT_TRUE(control(lab, ada, "pc-1").ok);
    // A second request from the holder must not repeat the audit row or the event.
    EXPECT_EQ(testing::audit_rows(*lab.hub).size(), 2u);
    EXPECT_TRUE(watching_testing::drain_events(*events).empty());

    // Another admin watching the same PC full size is refused.
    view(lab, bo, "pc-1");
    // Bo passes the full-size rule here, so the refusal is due to Ada's grant.
    EXPECT_EQ(control(lab, bo, "pc-1").error, "Another teacher has control of this PC.");

    // The holder switches its full-size view: the grant ends in the holder's name.
    view(lab, ada, "pc-2");
    // One live_view message does two things: it ends the grant on pc-1 and opens pc-2. Ada never
    // asked to give control back.
    EXPECT_EQ(lab.controlled_by("pc-1"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-1"), live(*lab.hub, false));  // Bo still shows it
    EXPECT_EQ(lab.cell("pc-2"), live(*lab.hub, false));
    rows = testing::audit_rows(*lab.hub);
    // Guards the subtraction below, which would wrap around on an unsigned size smaller than 2.
    ASSERT_GE(rows.size(), 2u);
    // This refers into rows and is valid until rows is assigned again further down, so its checks
    // have to stay above that. The order matters too: the release is written before the new view.
    const auto& release = rows[rows.size() - 2];  // then view_screen of pc-2
    EXPECT_EQ(release.action, "release_control");
    EXPECT_EQ(release.actor, "Ada (admin)");
    EXPECT_EQ(release.targets, "Desk 1");
    EXPECT_EQ(rows.back().action, "view_screen");
    sent = watching_testing::drain_events(*events);
    // The single event clears the holder's name. Bo's view, his refusal and Ada's new view send no
    // device event.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<ConsoleEvent::Device>(sent[0].value).device.controlled_by, std::nullopt);

    // Bo takes it now; giving it back writes the release in Bo's name.
    EXPECT_TRUE(control(lab, bo, "pc-1").ok);
    EXPECT_EQ(lab.controlled_by("pc-1"), "Bo");
    // Counted after the take, so the release is the one row added.
    const auto count = testing::audit_rows(*lab.hub).size();
    // A control request without a PC gives back whatever this console holds. The view itself stays
    // open, so the cell goes from live with control to live without it.
    EXPECT_TRUE(control(lab, bo, std::nullopt).ok);
    EXPECT_EQ(lab.controlled_by("pc-1"), std::nullopt);
    EXPECT_EQ(lab.cell("pc-1"), live(*lab.hub, false));
    rows = testing::audit_rows(*lab.hub);
    ASSERT_EQ(rows.size(), count + 1);
    EXPECT_EQ(rows.back().action, "release_control");
    EXPECT_EQ(rows.back().actor, "Bo (admin)");

    // Giving back with nothing held: success, nothing written.
    EXPECT_TRUE(control(lab, bo, std::nullopt).ok);
    EXPECT_EQ(testing::audit_rows(*lab.hub).size(), count + 1);
}

// A teacher's grant ends with the class.
TEST(TakeControl, ClassEndPrunesTeachersGrant) {
    WatchLab lab;
    lab.add_pc("pc-1");
    TestConsole tia(*lab.hub, lab.runtime.executor(), "Tia", Role::teacher);
    // Must come before the view, which a teacher may open during a class only.
    set_class_running(*lab.hub, true);
    view(lab, tia, "pc-1");
    ASSERT_TRUE(control(lab, tia, "pc-1").ok);
    EXPECT_EQ(lab.cell("pc-1"), live(*lab.hub, true));
    // No message comes from Tia. The end of the class alone has to empty the cell, clear the name
    // and write the release in her name.
    set_class_running(*lab.hub, false);
    EXPECT_EQ(lab.cell("pc-1"), std::nullopt);
    EXPECT_EQ(lab.controlled_by("pc-1"), std::nullopt);
    auto rows = testing::audit_rows(*lab.hub);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "release_control");
    EXPECT_EQ(rows.back().actor, "Tia (teacher)");
    // Looks at the stored grant itself, since the cell and the name show just its effects.
    classroom_state(*lab.hub).watching.write([&](auto& watching) {
        EXPECT_TRUE(watching.grants.empty());
    });
}

// end_control leaves a later holder's name alone but still writes the release.
TEST(TakeControl, EndControlKeepsALaterName) {
    WatchLab lab;
    lab.add_pc("pc-1");
    struct Case {
        std::optional<std::string> shown;
        std::optional<std::string> after;
    };
    // The grant passed in is Ada's. Her own name is cleared, Bo's stays because he took over in
    // the meantime, and an empty name stays empty.
    const std::vector<Case> cases{{"Ada", std::nullopt}, {"Bo", "Bo"}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        {
            // The name is set directly on the device, without a request, so each case starts from
            // a known holder.
            lab.hub->devices.write([&](auto& devices) {
                devices.at("pc-1").view.controlled_by = c.shown;
            });
        }
        // No grant is stored in this test; end_control works from the copy it is handed.
        end_control(*lab.hub, "pc-1", ControlGrant{1, "Ada (admin)", "Ada"});
        EXPECT_EQ(lab.controlled_by("pc-1"), c.after);
    }
    // The PC is not in the device map. The release must still be written, with the id as target
    // because there is no name to look up.
    end_control(*lab.hub, "pc-gone", ControlGrant{1, "Ada (admin)", "Ada"});
    auto rows = testing::audit_rows(*lab.hub);
    // Three cases plus the missing PC make four rows: the release is written even where the name
    // was left alone.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].targets, "host-pc-1");
    EXPECT_EQ(rows[3].targets, "pc-gone");
    for (const auto& row : rows) EXPECT_EQ(row.action, "release_control");
}

// Many admins showing one PC ask for control at once: exactly one wins.
TEST(TakeControl, ConcurrentRequestsOneWinner) {
    WatchLab lab;
    lab.add_pc("pc-1");
    std::vector<std::unique_ptr<TestConsole>> consoles;
    for (int i = 0; i < 8; ++i) {
        consoles.push_back(std::make_unique<TestConsole>(*lab.hub, lab.runtime.executor(), "Admin" + std::to_string(i),
                                                         Role::admin));
        // Each console shows the PC before the race. Without that a loser would be refused for not
        // showing it, and the count of seven below would fail.
        view(lab, *consoles.back(), "pc-1");
    }
    // A starting gate: each thread counts itself in and spins until all eight are there, so the
    // requests overlap as far as possible.
    std::atomic<int> ready{0};
    std::vector<std::future<std::optional<std::string>>> answers;
    for (auto& console : consoles) {
        // std::launch::async is needed. Deferred tasks would run one after another inside get(),
        // and the first would wait forever for the count to reach 8. The console pointer is
        // captured by value because the loop variable changes under the threads.
        answers.push_back(std::async(std::launch::async, [&, c = console.get()] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            // The handler is called directly and returns no value on success, the refusal text
            // otherwise.
            return handle_control(*lab.hub, c->id(), c->user.name, c->actor, std::string("pc-1"));
        }));
    }
    int won = 0, refused = 0;
    for (auto& a : answers) {
        auto answer = a.get();
        if (!answer) ++won;
        if (answer == std::optional<std::string>(controlled_by_other_text)) ++refused;
    }
    // Together the two counts make eight, so no request ended in some other refusal.
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, 7);
    int takes = 0;
    // The comparison adds 0 or 1. The losers must not leave a take_control row.
    for (const auto& action : lab.actions()) takes += action == "take_control";
    EXPECT_EQ(takes, 1);
    EXPECT_EQ(lab.cell("pc-1"), live(*lab.hub, true));
}

}  // namespace
}  // namespace kiv::hub
