// Presenting: the request rules, what each PC's presentation cell holds,
// the audit entries and events, a console going away, the dispatcher's
// answers, and a presenter going away while another console presents.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/hub/agents/agent_outbound.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/classroom/presenting_requests.hpp"
#include "kiv/hub/classroom/slides.hpp"
#include "presenting_test_support.hpp"

namespace kiv::hub {
namespace {

using protocol::PresentMode;

// Builds a 14-byte slide frame: ten bytes of header, then the JPEG start marker FF D8 and end
// marker FF D9 with nothing between them. Only the low byte of the sequence is stored, so the
// frames of these tests stay distinct for sequences 0 to 255. jpeg_slide(4) is read back by the
// hub as slide_sequence 4.
std::vector<std::uint8_t> jpeg_slide(std::uint32_t sequence) {
    return {0x53, 1, 0, 0, 0, static_cast<std::uint8_t>(sequence), 0, 8, 0, 8, 0xFF, 0xD8, 0xFF, 0xD9};
}

// An empty result has two causes: the event says that nobody presents, or it is another kind of
// event. The added failure tells them apart, so a caller may read nullopt as "presenting stopped"
// without hiding a wrong event.
std::optional<protocol::PresentationView> presenting_in(const protocol::ConsoleEvent& event) {
    auto* presenting = std::get_if<protocol::ConsoleEvent::Presenting>(&event.value);
    if (!presenting) ADD_FAILURE() << "not a presenting event";
    return presenting ? presenting->presenting : std::nullopt;
}

TEST(PresentId, OnlyPlainIds) {
    // The length limit is tested on both sides: 64 characters pass and 65 do not. The newline case
    // catches a check that overlooks a line end after a good id, and the accented letter one that
    // lets bytes outside ASCII through.
    const std::vector<std::pair<std::string, bool>> cases{
        {"pc-01", true},           {"A.b_c-9", true},        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false}, {"", false},          {"pc 01", false},
        {"pc/01", false},          {"\u00e9", false},        {"pc\n", false},
    };
    for (const auto& [id, plain] : cases) EXPECT_EQ(is_valid_pc_id(id), plain) << id;
}

// One lab, one sequence of requests from three consoles: 1 and 2 teachers,
// 3 an admin. After each step the PCs' cells, the trail and the events.
TEST(Presenting, RulesCellsAuditAndEvents) {
    // The steps below run on this one lab without a reset, so each starts from the presentation
    // the previous one left behind.
    testing::PresentingLab lab;
    lab.online("pc-a");
    lab.online("pc-b");
    lab.online("pc-c");
    {
        // This PC is known to the hub but has no link. Its name differs from its hostname, which
        // shows that the audit entry prefers the name, "Front desk", while the event keeps the id,
        // "pc-off".
        DeviceRecord offline;
        offline.view = device_from_info(testing::pc_info("pc-off"), lab.hub->now_ms());
        offline.view.name = "Front desk";
        lab.hub->devices.put(std::move(offline));
    }
    // Both lists repeat a single id. As 501 copies are refused and 500 accepted, the limit counts
    // the ids as sent, before repeats collapse to one target.
    std::vector<std::string> many(501, "pc-a");
    std::vector<std::string> most(500, "pc-a");

    enum Kind { present, stop };
    struct Audit {
        std::string actor, action, targets;
        std::optional<std::string> detail;
    };
    // One request and all it may change. For a stop step, targets and mode are fillers that never
    // reach the handler; for a present step, admin is the unused one.
    struct Step {
        std::string name;
        Kind kind;
        std::uint64_t console;
        bool admin;
        std::vector<std::string> targets;
        PresentMode mode;
        std::optional<std::string> error;
        // Cells afterwards: the mode each PC is shown, or none.
        std::optional<PresentMode> a, b, c;
        // Empty means the step must add no row at all, which is the case for refused requests and
        // for a stop when nobody presents.
        std::optional<Audit> audit;
        // The presenting event: none (no event), or the view's by and targets.
        bool event;
        // Read together with event: when event is true, an empty optional means the event
        // announces that presenting has ended, while an empty vector means a presentation to every
        // PC.
        std::optional<std::vector<std::string>> event_targets;
    };
    const std::string t1 = "sok (teacher)", t2 = "mey (teacher)", admin = "dara (admin)";
    const auto full = PresentMode::full_screen;
    const auto window = PresentMode::window;
    // Order matters here, because each row relies on the state before it. In "same console again",
    // the targets pc-b, pc-off, pc-b, ghost stay in order and repeated in the audit text, but
    // reach the event sorted and unique as ghost, pc-b, pc-off; the cells of pc-a and pc-c are
    // emptied. In "500 ids accepted" the audit text names the first 10 and counts the rest: 500 -
    // 10 = 490.
    const std::vector<Step> steps{
        {"501 ids refused", present, 1, false, many, full, std::string(present_targets_text), {}, {}, {}, {}, false, {}},
        {"empty id refused", present, 1, false, {"pc-a", ""}, full, std::string(present_targets_text), {}, {}, {}, {},
         false, {}},
        {"space refused", present, 1, false, {"pc a"}, full, std::string(present_targets_text), {}, {}, {}, {}, false,
         {}},
        {"stop when nobody presents", stop, 2, false, {}, full, {}, {}, {}, {}, {}, false, {}},
        {"every PC", present, 1, false, {}, full, {}, full, full, full, Audit{t1, "present", "every PC", "full screen"},
         true, std::vector<std::string>{}},
        {"another console refused", present, 2, false, {"pc-a"}, window, std::string(another_presenter_text), full,
         full, full, {}, false, {}},
        {"teacher who does not present cannot stop", stop, 2, false, {}, full,
         std::string(only_presenter_stops_text), full, full, full, {}, false, {}},
        {"same console again, repeats collapse", present, 1, false, {"pc-b", "pc-off", "pc-b", "ghost"}, window, {},
         {}, window, {}, Audit{t1, "present", "host-pc-b, Front desk, host-pc-b, ghost", "in a window"}, true,
         std::vector<std::string>{"ghost", "pc-b", "pc-off"}},
        {"admin stops anyone", stop, 3, true, {}, full, {}, {}, {}, {}, Audit{admin, "stop_presenting", "every PC", {}},
         true, {}},
        {"500 ids accepted", present, 2, false, most, full, {}, full, {}, {},
         Audit{t2, "present", "host-pc-a, host-pc-a, host-pc-a, host-pc-a, host-pc-a, host-pc-a, host-pc-a, "
                              "host-pc-a, host-pc-a, host-pc-a, \u2026 (+490)",
               "full screen"},
         true, std::vector<std::string>{"pc-a"}},
        {"presenter stops", stop, 2, false, {}, full, {}, {}, {}, {}, Audit{t2, "stop_presenting", "every PC", {}},
         true, {}},
    };
    // The first string is the plain user name that the event's view carries in its by field; the
    // second is the actor written to the audit trail.
    const std::map<std::uint64_t, std::pair<std::string, std::string>> users{
        {1, {"sok", t1}}, {2, {"mey", t2}}, {3, {"dara", admin}}};
    // Drops whatever the setup broadcast, so the first step sees only its own events.
    lab.take_events();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The trail grows over the whole test, so each step is judged by how many rows it adds and
        // not by the total.
        const auto before = testing::audit_rows(*lab.hub).size();
        const auto& [name, actor] = users.at(s.console);
        const auto error = s.kind == present
                               ? handle_present(*lab.hub, s.console, name, actor, s.targets, s.mode)
                               : handle_stop_presenting(*lab.hub, s.console, s.admin, actor);
        EXPECT_EQ(error, s.error);
        // The expected modes sit beside the PC ids, so every step checks all three PCs, including
        // those it did not name. That is how a PC left showing an old presentation would be
        // noticed.
        const std::vector<std::pair<std::string, std::optional<PresentMode>>> cells{
            {"pc-a", s.a}, {"pc-b", s.b}, {"pc-c", s.c}};
        for (const auto& [id, mode] : cells) {
            const auto cell = lab.cell(id);
            EXPECT_EQ(cell.has_value(), mode.has_value()) << id;
            if (cell && mode) EXPECT_EQ(cell->mode, *mode) << id;
        }
        const auto rows = testing::audit_rows(*lab.hub);
        // This has to be an ASSERT: rows.back() belongs to this step only if a row was really
        // added, and would otherwise be an older entry.
        ASSERT_EQ(rows.size(), before + (s.audit ? 1 : 0));
        if (s.audit) {
            EXPECT_EQ(rows.back().actor, s.audit->actor);
            EXPECT_EQ(rows.back().action, s.audit->action);
            EXPECT_EQ(rows.back().targets, s.audit->targets);
            // Both counts stay 0 in presenting entries, even when three online PCs are shown the
            // presentation.
            EXPECT_EQ(rows.back().sent, 0);
            EXPECT_EQ(rows.back().ok, 0);
            EXPECT_EQ(rows.back().detail, s.audit->detail);
        }
        const auto events = lab.take_events();
        // A wrong count ends the test here, because front() on an empty vector would be undefined
        // behaviour.
        ASSERT_EQ(events.size(), s.event ? 1u : 0u);
        if (s.event) {
            const auto view = presenting_in(events.front());
            EXPECT_EQ(view.has_value(), s.event_targets.has_value());
            if (view && s.event_targets) {
                EXPECT_EQ(view->by, name);
                EXPECT_EQ(view->mode, s.mode);
                EXPECT_EQ(view->targets, *s.event_targets);
                // The manual clock is not advanced in this test, so the start time can be compared
                // exactly.
                EXPECT_EQ(view->since, lab.clock->now_ms());
            }
        }
    }
}

// Presenting again from the same console replaces targets and mode but carries the last slide
// over. The time of the last accepted slide starts again from 0, so the next slide need not wait
// for the gap.
TEST(Presenting, PresentingAgainKeepsTheSlideAndOpensTheGap) {
    testing::PresentingLab lab;
    lab.online("pc-a");
    lab.online("pc-b");
    ASSERT_EQ(handle_present(*lab.hub, 1, "sok", "sok (teacher)", {}, PresentMode::full_screen), std::nullopt);
    receive_slide(*lab.hub, 1, jpeg_slide(4));
    // This copy also keeps the first slide's buffer alive, which makes the pointer comparison
    // further down meaningful: a new buffer cannot reuse its address.
    const auto first = lab.cell("pc-a");
    ASSERT_TRUE(first && first->slide);

    lab.clock->advance_ms(10);
    ASSERT_EQ(handle_present(*lab.hub, 1, "sok", "sok (teacher)", {"pc-b"}, PresentMode::window), std::nullopt);
    EXPECT_FALSE(lab.cell("pc-a").has_value());
    const auto kept = lab.cell("pc-b");
    ASSERT_TRUE(kept && kept->slide);
    // Compares pointers, not bytes: the new presentation must share the very buffer of the old one
    // instead of copying the picture.
    EXPECT_EQ(kept->slide.get(), first->slide.get());
    EXPECT_EQ(kept->mode, PresentMode::window);
    {
        // The presentation is only read here; write() is used to look at it under its lock. The
        // sequence stays at 4 while slide_at returns to 0, so the order of slides is remembered
        // although the gap is not.
        classroom_state(*lab.hub).presentation.write([&](auto& presentation) {
            EXPECT_EQ(presentation->slide_at, 0u);
            EXPECT_EQ(presentation->slide_sequence, 4u);
        });
    }
    // 10 ms after the last slide, but the new record has accepted none yet.
    lab.clock->advance_ms(10);
    // Slide 5 comes 20 ms of lab time after slide 4, far inside the gap that makes WhatAPcReceives
    // lose a slide at 100 ms. It is accepted because slide_at was set back to 0.
    receive_slide(*lab.hub, 1, jpeg_slide(5));
    EXPECT_EQ(*lab.cell("pc-b")->slide, jpeg_slide(5));

    // A PC that connects later is filled from the record.
    lab.online("pc-late");
    // The running presentation names only pc-b, so a PC that joins now has nothing to show.
    EXPECT_FALSE(lab.cell("pc-late").has_value());
}

// Forgetting a console must end a presentation only if that console owns it, and doing so twice
// must not leave a second audit row or event.
TEST(Presenting, ForgettingTheConsoleStopsOnlyItsOwnPresentation) {
    testing::PresentingLab lab;
    lab.online("pc-a");
    ASSERT_EQ(handle_present(*lab.hub, 1, "sok", "sok (teacher)", {"pc-a"}, PresentMode::window), std::nullopt);
    lab.take_events();
    const auto before = testing::audit_rows(*lab.hub).size();

    struct Step {
        std::string name;
        std::uint64_t console;
        bool stops;
    };
    const std::vector<Step> steps{
        {"another console goes away", 2, false},
        {"the presenter goes away", 1, true},
        {"the presenter again", 1, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto rows_before = testing::audit_rows(*lab.hub).size();
        forget_console(*lab.hub, s.console);
        // True only for the first step: console 2 goes away and pc-a still shows console 1's
        // presentation. After the second step the cell is empty, and it stays empty in the third,
        // where stops is false but the console is 1.
        EXPECT_EQ(lab.cell("pc-a").has_value(), !s.stops && s.console != 1);
        const auto rows = testing::audit_rows(*lab.hub);
        ASSERT_EQ(rows.size(), rows_before + (s.stops ? 1 : 0));
        const auto events = lab.take_events();
        ASSERT_EQ(events.size(), s.stops ? 1u : 0u);
        if (s.stops) {
            // forget_console is given only a console id, so the actor in this row must come from
            // what the hub kept when presenting began.
            EXPECT_EQ(rows.back().actor, "sok (teacher)");
            EXPECT_EQ(rows.back().action, "stop_presenting");
            EXPECT_EQ(rows.back().targets, "every PC");
            EXPECT_EQ(rows.back().detail, "the teacher app closed or logged out");
            EXPECT_FALSE(presenting_in(events.front()).has_value());
        }
    }
    // Over the three steps together just one row was added, so neither the stranger nor the
    // repeated call left a trace.
    EXPECT_EQ(testing::audit_rows(*lab.hub).size(), before + 1);
    // The PCs' cells and the hub's own record are separate state; a record left behind would make
    // the hub refuse the next console that wants to present.
    classroom_state(*lab.hub).presentation.write([&](auto& presentation) {
        EXPECT_FALSE(presentation.has_value());
    });
}

// The handler of each of the four requests, as the dispatcher's table names
// it; false for every other request.
boost::asio::awaitable<bool> ask_presenting(std::shared_ptr<Hub> hub, ConsoleRecord console, ConsoleUser user,
                                            std::string actor, protocol::ConsoleMessage message) {
    using M = protocol::ConsoleMessage;
    // The coroutine takes its parameters by value, so its frame owns the hub pointer, console,
    // user and actor for as long as the handlers below are suspended.
    const Request request{hub, console, user, actor};
    if (auto* m = std::get_if<M::Present>(&message.value)) {
        co_await on_present(request, *m);
    } else if (auto* m = std::get_if<M::StopPresenting>(&message.value)) {
        co_await on_stop_presenting(request, *m);
    } else if (auto* m = std::get_if<M::StartClass>(&message.value)) {
        co_await on_start_class(request, *m);
    } else if (auto* m = std::get_if<M::EndClass>(&message.value)) {
        co_await on_end_class(request, *m);
    } else {
        co_return false;
    }
    co_return true;
}

// Each of the four requests answers done.
TEST(Presenting, RequestsAnswerDone) {
    // The cases share one lab and run in order, because the class requests depend on whether a
    // class is running.
    testing::PresentingLab lab;
    lab.online("pc-a");
    ConsoleRecord console;
    console.console_id = 5;
    console.user = std::make_shared<UserSlot>();
    // The test holds the reading end of this queue and empties it after each case, so the capacity
    // of 8 is never reached.
    console.replies = std::make_shared<BoundedQueue<protocol::ConsoleEvent>>(lab.runtime.executor(), 8);
    const ConsoleUser teacher{"t", "sok", protocol::Role::teacher};
    using M = protocol::ConsoleMessage;
    struct Case {
        std::string name;
        M message;
        std::optional<protocol::ConsoleEvent::Done> answer;
    };
    // "second class" is refused because the class begun by r4 still runs. After r6 has ended it,
    // r7 is answered with success too: ending a class when there is none is no error. The last
    // case has no answer, as ask_presenting hands it to no handler.
    const std::vector<Case> cases{
        {"present", M{M::Present{"r1", {"pc-a"}, PresentMode::window}}, protocol::ConsoleEvent::Done{"r1", true, {}}},
        {"bad targets", M{M::Present{"r2", {"a b"}, PresentMode::window}},
         protocol::ConsoleEvent::Done{"r2", false, std::string(present_targets_text)}},
        {"stop", M{M::StopPresenting{"r3"}}, protocol::ConsoleEvent::Done{"r3", true, {}}},
        {"start class", M{M::StartClass{"r4", "Maths"}}, protocol::ConsoleEvent::Done{"r4", true, {}}},
        {"second class", M{M::StartClass{"r5", "Art"}},
         protocol::ConsoleEvent::Done{"r5", false, "A class is already running in this lab. End it first."}},
        {"end class", M{M::EndClass{"r6"}}, protocol::ConsoleEvent::Done{"r6", true, {}}},
        {"end class again", M{M::EndClass{"r7"}}, protocol::ConsoleEvent::Done{"r7", true, {}}},
        {"not one of these", M{M::CheckUpdate{"r8"}}, std::nullopt},
    };
    auto hub = lab.hub;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // run() gives back the coroutine's result, so the handler has finished by then and its
        // reply, if any, is already in the queue. That is why try_receive() is enough below.
        const bool answered = lab.runtime.run<bool>(
            ask_presenting(hub, console, teacher, "sok (teacher)", c.message));
        EXPECT_EQ(answered, c.answer.has_value());
        auto reply = console.replies->try_receive();
        ASSERT_EQ(reply.has_value(), c.answer.has_value());
        if (reply) {
            auto* done = std::get_if<protocol::ConsoleEvent::Done>(&reply->value);
            ASSERT_NE(done, nullptr);
            // Compares the whole answer, so the request id must come back unchanged and a refusal
            // must carry its exact text.
            EXPECT_EQ(*done, *c.answer);
        }
    }
}

// A PC whose link is written by the real outbound task: what the PC itself
// receives as the presentation starts, gets slides, changes and stops.
TEST(Presenting, WhatAPcReceives) {
    testing::PresentingLab lab;
    auto queue = std::make_shared<AgentQueue>(lab.runtime.executor(), agent_queue_capacity);
    auto watch = std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt);
    auto cell = std::make_shared<WatchSender<std::optional<PresentationForPc>>>(std::nullopt);
    auto ws = std::make_shared<testing::RecordingWebSocket>(lab.runtime.executor());
    auto end = std::make_shared<AgentLinkEnd>();
    {
        // The record is wired by hand and not through lab.online(), because the outbound task
        // below must read the same queue, watch and cell that the hub writes to.
        DeviceRecord record;
        record.view = device_from_info(testing::pc_info("pc-a"), lab.hub->now_ms());
        AgentLink link;
        link.outgoing = queue;
        link.watch = watch;
        link.presentation = cell;
        record.link = std::move(link);
        lab.hub->devices.put(std::move(record));
    }
    std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked = watch;
    // On the strand the PC's session would share with it.
    const auto strand = connection_strand(lab.runtime.executor());
    // The task starts while the cell is still empty. Nothing is written for that first state: the
    // first write expected below is the window message, not a null mode.
    auto task = start_connection_task(
        strand, agent_outbound(queue, watch->subscribe(), cell->subscribe(), ws, end, linked), "outbound under test");

    using W = testing::RecordingWebSocket::Written;
    // These are compared as whole strings, so key order and spacing count as part of what the PC
    // receives.
    const std::string window = R"({"type":"present","mode":"window"})";
    const std::string full = R"({"type":"present","mode":"full_screen"})";
    const std::string none = R"({"type":"present","mode":null})";
    const auto bytes = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
    struct Step {
        std::string name;
        std::function<void()> act;
        std::vector<W> written;  // the writes this step causes, in order
    };
    auto& hub = *lab.hub;
    // Slide 1 opens the gap. Slide 2 comes 100 ms later and is dropped; slide 3 comes at 100 + 60
    // = 160 ms and goes out. The dropped slide is not kept for later, since the one that follows
    // on returning to pc-a is slide 3. A mere change of mode sends no slide again, but a PC that
    // was left out gets the mode first and then the slide.
    const std::vector<Step> steps{
        {"present in a window", [&] { handle_present(hub, 1, "sok", "sok (teacher)", {"pc-a"}, PresentMode::window); },
         {W{W::text, window}}},
        {"first slide", [&] { receive_slide(hub, 1, jpeg_slide(1)); }, {W{W::binary, bytes(jpeg_slide(1))}}},
        {"slide inside the gap",
         [&] {
             lab.clock->advance_ms(100);
             receive_slide(hub, 1, jpeg_slide(2));
         },
         {}},
        {"slide after the gap",
         [&] {
             lab.clock->advance_ms(60);
             receive_slide(hub, 1, jpeg_slide(3));
         },
         {W{W::binary, bytes(jpeg_slide(3))}}},
        {"full screen now, the same slide kept", [&] {
             handle_present(hub, 1, "sok", "sok (teacher)", {}, PresentMode::full_screen);
         },
         {W{W::text, full}}},
        {"presenting to another PC", [&] {
             handle_present(hub, 1, "sok", "sok (teacher)", {"pc-b"}, PresentMode::full_screen);
         },
         {W{W::text, none}}},
        {"back to this PC: the kept slide follows",
         [&] { handle_present(hub, 1, "sok", "sok (teacher)", {"pc-a"}, PresentMode::window); },
         {W{W::text, window}, W{W::binary, bytes(jpeg_slide(3))}}},
        {"the presenter goes away", [&] { forget_console(hub, 1); }, {W{W::text, none}}},
    };
    // The socket keeps every write since the start, so this is the running total expected so far.
    std::size_t count = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        // Silence cannot be waited for. A stray write shows up in the next step instead: had slide
        // 2 been sent, it would stand at index 2, where slide 3 is expected.
        if (s.written.empty()) continue;
        count += s.written.size();
        // The cell holds a single value, so each step waits for its writes; otherwise the next
        // step could replace the value before the task had sent it.
        const auto written = ws->wait_for(count);
        ASSERT_EQ(written.size(), count);
        for (std::size_t i = 0; i < s.written.size(); ++i) {
            // Looks at the last writes only. For "back to this PC" the total is 7 and the step has
            // 2 writes, so i = 0 and 1 pick indexes 5 and 6.
            const auto& got = written[count - s.written.size() + i];
            EXPECT_EQ(got.kind, s.written[i].kind);
            EXPECT_EQ(got.data, s.written[i].data);
        }
    }
    // A renew through the queue proves nothing else was written before it.
    ASSERT_TRUE(lab.runtime.run<bool>(queue->send(protocol::HubMessage{protocol::HubMessage::Renew{}})));
    const auto written = ws->wait_for(count + 1);
    ASSERT_EQ(written.size(), count + 1);
    EXPECT_EQ(written.back().data, R"({"type":"renew"})");

    // The link is ended on the task's own strand, and the test then waits for the socket to be
    // aborted, so the task is not left running while the lab is torn down.
    testing::end_session_on(strand, end);
    ws->wait_aborted();
}

// A presenter going away while another console presents: whatever order
// they land in, the PCs' cells match the presentation the hub records.
TEST(Presenting, PresenterLeavingRacesAnotherPresent) {
    // Two outcomes are right. If console 1 leaves first, console 2 presents to pc-b and pc-c; if
    // console 2 asks first, it is refused and the leaving then clears everything. A mixture of the
    // two is what the checks look for.
    testing::PresentingLab lab;
    const std::vector<std::string> ids{"pc-a", "pc-b", "pc-c", "pc-d"};
    for (const auto& id : ids) lab.online(id);
    // One round may hit only one order of the threads, so the race is repeated many times.
    for (int round = 0; round < 200; ++round) {
        // Starts every round with console 1 showing all four PCs, so pc-a and pc-d also have
        // something that must be cleared when console 2 takes over.
        ASSERT_EQ(handle_present(*lab.hub, 1, "sok", "sok (teacher)", {}, PresentMode::full_screen), std::nullopt);
        // Both threads spin on this flag, so that they reach the hub at nearly the same moment and
        // not in the order they were created.
        std::atomic<bool> go{false};
        std::optional<std::string> error;
        std::thread leaving([&] {
            while (!go) std::this_thread::yield();
            forget_console(*lab.hub, 1);
        });
        std::thread presenting([&] {
            while (!go) std::this_thread::yield();
            // Written by this thread and read by the test only after join(), so the plain optional
            // needs no lock.
            error = handle_present(*lab.hub, 2, "mey", "mey (teacher)", {"pc-b", "pc-c"}, PresentMode::window);
        });
        go = true;
        leaving.join();
        presenting.join();
        std::optional<Presentation> recorded;
        {
            // Copies the record out under its lock; the cells are then compared with this copy.
            classroom_state(*lab.hub).presentation.write([&](auto& presentation) {
                recorded = presentation;
            });
        }
        // A refused request must leave no presentation behind, since console 1 has gone as well;
        // an accepted one must still be recorded.
        ASSERT_EQ(recorded.has_value(), !error.has_value());
        for (const auto& id : ids) {
            const auto cell = lab.cell(id);
            // The expected cell is worked out from the record itself, so the check holds for
            // either order. With a record for pc-b and pc-c, pc-a and pc-d must be empty.
            const auto expected = presentation_for_pc(recorded, id);
            ASSERT_EQ(cell.has_value(), expected.has_value()) << id << " round " << round;
            if (cell) EXPECT_EQ(cell->mode, expected->mode);
        }
        // An admin may stop anyone's presentation, and stopping when nobody presents also
        // succeeds, so this resets the lab after either outcome. Without it, console 1 would be
        // refused in the next round while console 2 still presents.
        ASSERT_EQ(handle_stop_presenting(*lab.hub, 9, true, "dara (admin)"), std::nullopt);
    }
}

}  // namespace
}  // namespace kiv::hub
