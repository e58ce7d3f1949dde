/*
 * Calls housekeeping_tick directly on a hub opened with a hand-set clock and checks what one pass
 * changes at the exact millisecond limits. A test seeds PCs, a running class or an old audit
 * entry, sets the clock, ticks, and then reads back the hub's state, its store, the console events
 * or the log. HousekeepingState is kept by the caller and carries the time of the last prune from
 * tick to tick. Draining the event subscription empties it, so a later drain shows only newer
 * events.
 */
#include <gtest/gtest.h>

#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/settings.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using P = protocol::Presence;

constexpr std::uint64_t start_ms = 1'780'000'000'000;

// The default member initialisers run before the constructor body, so the clock already exists
// when it is handed to the config; later set_ms calls on it move the hub's time.
struct MemoryHub {
    MemoryHub() {
        HubConfig config;
        config.clock = clock;
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << opened.error().full_text();
        hub = *opened;
        events = hub->events->subscribe();
    }
    std::vector<protocol::ConsoleEvent> drain() {
        std::vector<protocol::ConsoleEvent> out;
        while (auto item = events->try_recv()) {
            if (auto* e = std::get_if<protocol::ConsoleEvent>(&*item)) out.push_back(*e);
        }
        return out;
    }
    std::vector<protocol::AuditEntry> audit(const std::string& action) {
        auto entries = read_audit(*hub->store, std::nullopt, action, 100, 0);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<protocol::AuditEntry>{};
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_ms);
    std::shared_ptr<Hub> hub;
    std::unique_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events;
};

void add_pc(Hub& hub, const std::string& id, P presence, std::uint64_t last_seen) {
    DeviceRecord r;
    r.view.id = id;
    r.view.hostname = id + "-host";
    r.view.presence = presence;
    r.view.last_seen = last_seen;
    hub.devices.put(std::move(r));
}

std::vector<std::string> device_events(const std::vector<protocol::ConsoleEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) {
        if (auto* d = std::get_if<protocol::ConsoleEvent::Device>(&e.value)) ids.push_back(d->device.id);
    }
    return ids;
}

TEST(Housekeeping, SilentPcsAtTheBoundary) {
    MemoryHub h;
    const auto now = start_ms + 60'000;
    h.clock->set_ms(now);
    // The limit is strict: 15,000 ms of silence still counts as online and 15,001 ms does not.
    add_pc(*h.hub, "quiet-15000", P::online, now - 15'000);
    add_pc(*h.hub, "quiet-15001", P::online, now - 15'001);
    add_pc(*h.hub, "quiet-long", P::online, 0);
    add_pc(*h.hub, "offline", P::offline, 0);
    add_pc(*h.hub, "missing", P::missing, 0);
    HousekeepingState state{start_ms};
    CapturedStdout out;
    housekeeping_tick(*h.hub, state);
    const auto log = out.text();
    // Restored before the checks so that their failure messages reach the real stdout.
    out.restore();

    const std::map<std::string, P> expected = {{"quiet-15000", P::online},
                                               {"quiet-15001", P::offline},
                                               {"quiet-long", P::offline},
                                               {"offline", P::offline},
                                               {"missing", P::missing}};
    for (const auto& [id, presence] : expected) EXPECT_EQ(h.hub->devices.view_of(id)->presence, presence) << id;
    // The PCs that were already offline or missing also have a last_seen of 0, yet give no event
    // because their presence does not change.
    EXPECT_EQ(device_events(h.drain()), (std::vector<std::string>{"quiet-15001", "quiet-long"}));
    std::size_t lines = 0;
    for (auto at = log.find("PC went silent"); at != std::string::npos; at = log.find("PC went silent", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find("device=quiet-15001"), std::string::npos) << log;

    // A second tick finds nothing more to do.
    housekeeping_tick(*h.hub, state);
    EXPECT_TRUE(h.drain().empty());
}

TEST(Housekeeping, ClockBeforeTheSilentPeriodMarksNothing) {
    MemoryHub h;
    // At 10,000 ms an unsigned now - 15,000 would wrap to a huge cutoff and a last_seen of 0 would
    // count as silent; the PC must stay online instead.
    h.clock->set_ms(10'000);
    add_pc(*h.hub, "a", P::online, 0);
    HousekeepingState state{10'000};
    housekeeping_tick(*h.hub, state);
    EXPECT_EQ(h.hub->devices.view_of("a")->presence, P::online);
}

TEST(Housekeeping, LongClassEndsByItself) {
    struct Case {
        const char* name;
        std::int64_t started_ago;  // negative: in the future
        bool ends;
    };
    const std::vector<Case> cases = {
        {"just under 4 hours", 14'399'999, false},
        {"exactly 4 hours", 14'400'000, true},
        {"well over", 20'000'000, true},
        {"in the future", -5'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryHub h;
        const auto now = start_ms + 100'000'000;
        h.clock->set_ms(now);
        // Worked out in signed numbers because started_ago may be negative: -5,000 puts the start
        // 5 s after now, where an unsigned age would wrap and look far over 4 hours.
        ClassState running{{"Maths 7A", "Dara", static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.started_ago)},
                           "Dara (teacher)"};
        classroom_state(*h.hub).running_class.write([&](auto& current) { current = running; });
        // The stored copy is written too; without it the check that the setting is gone would pass
        // even if the tick never cleared it.
        save_class(*h.hub, running);
        HousekeepingState state{now};
        housekeeping_tick(*h.hub, state);

        EXPECT_EQ(classroom_state(*h.hub).running_class.copy().has_value(), !c.ends);
        auto ended = h.audit("end_class");
        auto stored = get_setting(*h.hub->store, "class");
        bool class_event = false;
        for (const auto& e : h.drain()) {
            // A Class event with no class_view announces that no class is running; if several
            // came, the last one decides.
            if (auto* cls = std::get_if<protocol::ConsoleEvent::Class>(&e.value)) class_event = !cls->class_view;
        }
        if (c.ends) {
            // ASSERT, since ended[0] is read next and an empty list must stop the test first.
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].actor, "Talvek Kiv");
            EXPECT_EQ(ended[0].detail, "Maths 7A \u00b7 ended by itself after 4 hours");
            EXPECT_FALSE(stored);
            EXPECT_TRUE(class_event);
        } else {
            EXPECT_TRUE(ended.empty());
            EXPECT_TRUE(stored);
            EXPECT_FALSE(class_event);
        }
    }

    // A class from the future ends 4 hours after its start.
    MemoryHub h;
    const auto since = start_ms + 1'000'000;
    classroom_state(*h.hub).running_class.write(
        [&](auto& current) { current = ClassState{{"Art", "Sok", since}, "Sok (teacher)"}; });
    // The later tick comes 15,400,000 ms after this last prune, under the 21,600,000 ms needed, so
    // pruning does not run here.
    HousekeepingState state{start_ms};
    h.clock->set_ms(since + 14'399'999);
    housekeeping_tick(*h.hub, state);
    EXPECT_TRUE(classroom_state(*h.hub).running_class.copy());
    h.clock->set_ms(since + 14'400'000);
    housekeeping_tick(*h.hub, state);
    EXPECT_FALSE(classroom_state(*h.hub).running_class.copy());
}

TEST(Housekeeping, PrunesOnlyMoreThanSixHoursAfterTheLastPrune) {
    MemoryHub h;
    const auto day_ms = std::uint64_t{86'400'000};
    auto add_old_entry = [&] {
        // Older than the 90-day retention at any time of this test.
        append_audit(*h.hub->store, AuditRecord{start_ms - 100 * day_ms, "Ada (admin)", "old_entry", "", 0, 0, {}});
    };
    auto old_entries = [&] { return h.audit("old_entry").size(); };
    HousekeepingState state{start_ms};

    add_old_entry();
    // (offset from the task's start, entries left after the tick)
    const std::vector<std::pair<std::uint64_t, std::size_t>> first = {
        {0, 1}, {21'600'000, 1}, {21'600'001, 0}};
    for (const auto& [offset, left] : first) {
        h.clock->set_ms(start_ms + offset);
        housekeeping_tick(*h.hub, state);
        EXPECT_EQ(old_entries(), left) << offset;
    }
    // The prune stores the time of its own tick, not a multiple of six hours after the start.
    EXPECT_EQ(state.last_prune, start_ms + 21'600'001);

    add_old_entry();
    // Counted from the last prune at 21,600,001: at 43,200,001 exactly six hours have passed and
    // the entry stays, one millisecond later it goes.
    const std::vector<std::pair<std::uint64_t, std::size_t>> second = {
        {21'600'001 + 21'600'000, 1}, {21'600'001 + 21'600'001, 0}};
    for (const auto& [offset, left] : second) {
        h.clock->set_ms(start_ms + offset);
        housekeeping_tick(*h.hub, state);
        EXPECT_EQ(old_entries(), left) << offset;
    }
}

}  // namespace
}  // namespace kiv::hub
