/*
 * Checks how mouse and keyboard batches travel from a console to the PC it controls. Pure checks
 * of the batch limits and the key name table come first. The rest use a lab where one admin
 * already controls pc-1, send batches through the dispatcher or straight to the handler, and read
 * the PC's outgoing queue to see what arrived. A dropped batch gets no reply, so the tests judge
 * it by empty queues and by the log.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiv/common/log.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/classroom/input_batch.hpp"
#include "kiv/hub/classroom/remote_input.hpp"
#include "kiv/hub/classroom/take_control.hpp"
#include "watching_test_support.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleMessage;
using protocol::InputEvent;
using protocol::Role;
using watching_testing::TestConsole;
using watching_testing::WatchLab;

// Each move has its own x, so a lost or reordered event makes two batches unequal.
std::vector<InputEvent> moves(std::size_t count) {
    std::vector<InputEvent> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back({InputEvent::Move{static_cast<std::uint16_t>(i), 1}});
    return events;
}

TEST(RemoteInput, BatchLimits) {
    using B = protocol::MouseButton;
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        bool fits;
    };
    // Limits are tested on both sides: 64 and 65 events, 10000 and 10001 for a position, 2400 and
    // 2401 for the wheel in both directions. 65535 and -32768 are the ends of the 16-bit ranges,
    // where a narrowing check would go wrong. The last case shows that a single bad event refuses
    // the whole batch.
    const std::vector<Case> cases{
        {"empty", {}, true},
        {"64 events", moves(64), true},
        {"65 events", moves(65), false},
        {"move to 10000", {{InputEvent::Move{10000, 10000}}}, true},
        {"move x 10001", {{InputEvent::Move{10001, 0}}}, false},
        {"move y 10001", {{InputEvent::Move{0, 10001}}}, false},
        {"move 65535", {{InputEvent::Move{65535, 65535}}}, false},
        {"wheel -2400", {{InputEvent::Wheel{0, -2400}}}, true},
        {"wheel 2400", {{InputEvent::Wheel{2400, 2400}}}, true},
        {"wheel dy -2401", {{InputEvent::Wheel{0, -2401}}}, false},
        {"wheel dx 2401", {{InputEvent::Wheel{2401, 0}}}, false},
        {"wheel -32768", {{InputEvent::Wheel{0, -32768}}}, false},
        {"key KeyA", {{InputEvent::Key{"KeyA", true}}}, true},
        {"key keya", {{InputEvent::Key{"keya", true}}}, false},
        {"key KEYA", {{InputEvent::Key{"KEYA", false}}}, false},
        {"key outside the table", {{InputEvent::Key{"Fn", true}}}, false},
        {"key empty", {{InputEvent::Key{"", true}}}, false},
        {"first and last names", {{InputEvent::Key{"Escape", true}}, {InputEvent::Key{"ContextMenu", false}}}, true},
        {"buttons", {{InputEvent::Button{B::left, true}}, {InputEvent::Button{B::right, false}}}, true},
        {"one bad event among good ones",
         {{InputEvent::Move{1, 1}}, {InputEvent::Key{"Enter", true}}, {InputEvent::Wheel{0, 3000}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(input_batch_fits(c.events), c.fits) << c.what;
}

TEST(RemoteInput, KeyNamesTable) {
    // A name entered twice would collapse in the set and bring the count below 104.
    const std::set<std::string_view> unique(key_names.begin(), key_names.end());
    EXPECT_EQ(unique.size(), 104u);
    for (auto name : {"Escape", "KeyA", "NumpadEnter", "IntlBackslash", "MetaRight", "ContextMenu"}) {
        EXPECT_TRUE(is_key_name(name)) << name;
    }
    // Matching is exact: wrong case, a space inside and a space at the end all fail.
    for (auto name : {"escape", "Key A", "Fn", "F13", "ShiftLeft "}) EXPECT_FALSE(is_key_name(name)) << name;
}

// The WatchLab base is built before the two consoles, which need its hub and runtime. Both are
// admins, so a difference in outcome between them comes from who holds control, not from the role.
struct InputLab : WatchLab {
    TestConsole ada{*hub, runtime.executor(), "Ada", Role::admin};
    TestConsole bo{*hub, runtime.executor(), "Bo", Role::admin};

    InputLab() {
        add_pc("pc-1");
        add_pc("pc-2");
        send(ada, ConsoleMessage::LiveView{std::string("pc-1")});
        send(ada, ConsoleMessage::Control{"r", std::string("pc-1")});
        // Every test here relies on Ada holding pc-1. Her replies from the setup are then thrown
        // away, so a later check for no replies sees only the test's own traffic.
        EXPECT_EQ(controlled_by("pc-1"), "Ada");
        (void)ada.replies();
    }
    void send(TestConsole& console, ConsoleMessage::Variant message) {
        watching_testing::send(*this, console, std::move(message));
    }
    // Empties the queue as it reads and discards messages that are not input, so a second call
    // returns only what was sent since the first.
    std::vector<std::vector<InputEvent>> queued(const std::string& id) {
        std::vector<std::vector<InputEvent>> out;
        while (auto message = pcs.at(id).queue->try_receive()) {
            if (auto* input = std::get_if<protocol::HubMessage::Input>(&message->value)) out.push_back(input->events);
        }
        return out;
    }
};

// Batches reach the controlled PC in order; every other batch is dropped
// without an answer.
TEST(RemoteInput, BatchesReachOnlyTheControlledPc) {
    InputLab lab;
    const std::vector<std::vector<InputEvent>> batches{
        {{InputEvent::Move{10, 20}}},
        {{InputEvent::Button{protocol::MouseButton::left, true}}, {InputEvent::Button{protocol::MouseButton::left, false}}},
        moves(64),
        {{InputEvent::Key{"KeyA", true}}, {InputEvent::Key{"KeyA", false}}},
    };
    // All four batches are sent before the queue is read, so the comparison covers their order and
    // boundaries as well as their events. Delivered batches get no reply either.
    for (const auto& batch : batches) lab.send(lab.ada, ConsoleMessage::Input{"pc-1", batch});
    EXPECT_EQ(lab.queued("pc-1"), batches);
    EXPECT_TRUE(lab.ada.replies().empty());

    struct Case {
        const char* what;
        TestConsole* console;
        std::string device;
        std::vector<InputEvent> events;
        bool logged;
    };
    // Malformed batches leave a log line; well-formed ones from a console that does not control
    // the PC vanish silently. Bo is an admin too and still cannot reach pc-1 while Ada holds it.
    const std::vector<Case> cases{
        {"65 events", &lab.ada, "pc-1", moves(65), true},
        {"small key name", &lab.ada, "pc-1", {{InputEvent::Key{"keya", true}}}, true},
        {"another console", &lab.bo, "pc-1", moves(1), false},
        {"a PC nobody controls", &lab.ada, "pc-2", moves(1), false},
        {"an unknown PC", &lab.ada, "pc-9", moves(1), false},
    };
    for (const auto& c : cases) {
        // The filter is lowered to debug for the one send and put back to info afterwards, so the
        // line is visible if it is written at that level.
        kiv::log::init_logging(kiv::log::parse_filter("debug"));
        testing::CapturedStdout out;
        lab.send(*c.console, ConsoleMessage::Input{c.device, c.events});
        auto text = out.text();
        out.restore();
        kiv::log::init_logging(kiv::log::parse_filter("info"));
        const bool logged = text.find("bad input dropped") != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.what << "\n" << text;
        if (c.logged) {
            EXPECT_NE(text.find("console=" + std::to_string(c.console->id())), std::string::npos) << text;
        }
        // Both PCs are checked, so a batch that went to the wrong one would be noticed too.
        EXPECT_TRUE(lab.queued("pc-1").empty()) << c.what;
        EXPECT_TRUE(lab.queued("pc-2").empty()) << c.what;
        EXPECT_TRUE(c.console->replies().empty()) << c.what;
    }
}

// A full queue drops the batch at once; a PC that went offline gets nothing.
TEST(RemoteInput, FullQueueAndOfflinePc) {
    InputLab lab;
    lab.pcs.at("pc-1").queue = nullptr;  // the test's handle only
    // Room for two messages, and nothing reads them during the loop, so the third batch already
    // meets a full queue.
    auto small = std::make_shared<AgentQueue>(lab.runtime.executor(), 2);
    {
        lab.hub->devices.write([&](auto& devices) {
            devices.at("pc-1").link->outgoing = small;
        });
    }
    // Batch i holds i + 1 events, so its size tells which one it was. Of the sizes 1 to 5, the
    // first two are kept and 3, 4 and 5 are dropped: a full queue loses the newest batch, not the
    // oldest.
    for (int i = 0; i < 5; ++i) handle_input(*lab.hub, lab.ada.id(), "pc-1", moves(static_cast<std::size_t>(i + 1)));
    std::vector<std::size_t> sizes;
    while (auto message = small->try_receive()) {
        sizes.push_back(std::get<protocol::HubMessage::Input>(message->value).events.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));

    {
        // Removes the link but not the record, as for a known PC that is offline. The test still
        // holds the old queue and can see that nothing more arrives there.
        lab.hub->devices.write([&](auto& devices) {
            devices.at("pc-1").link.reset();
        });
    }
    handle_input(*lab.hub, lab.ada.id(), "pc-1", moves(1));
    EXPECT_FALSE(small->try_receive());
}

}  // namespace
}  // namespace kiv::hub
