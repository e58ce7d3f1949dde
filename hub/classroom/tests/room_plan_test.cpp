/*
 * Checks the seating plan of a room: resizing it, moving PCs between desks and removing a PC. The
 * plan lives both in memory and as a saved setting, and the tests compare the two after each
 * change, along with the event sent to the consoles. A change that alters nothing sends no event,
 * and a failed save must leave memory, setting and consoles as they were. Each table case opens
 * its own hub, so the cases do not depend on one another.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "kiv/hub/classroom/room_plan.hpp"
#include "kiv/hub/core/settings.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleEvent;
using protocol::Placement;
using protocol::Room;
using protocol::Seat;
using testing::TempDir;

struct RoomLab {
    TempDir dir;
    std::shared_ptr<Hub> hub;

    RoomLab() {
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = std::make_shared<ManualClock>();
        auto opened = open_hub(std::move(config));
        // A constructor cannot use ASSERT, which returns a value. A failed open is recorded here
        // and leaves hub null, so each test asserts lab.hub before using it.
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        if (!opened) return;
        hub = *opened;
        // The PCs have only an id and a hostname and no link: being known to the hub is enough to
        // get a desk.
        for (const char* id : {"pc-a", "pc-b", "pc-c"}) {
            DeviceRecord r;
            r.view.id = id;
            r.view.hostname = id;
            hub->devices.put(std::move(r));
        }
    }

    Room room() {
        return hub->room.copy();
    }
    void set(Room room) {
        // Saves first and changes the plan in memory second, both under the room's lock, so the
        // two start out equal. No event is sent. The ASSERT leaves only the lambda, so a failed
        // save keeps the old plan.
        hub->room.write([&](Room& plan) {
            ASSERT_TRUE(put_setting(*hub->store, "room", write_room(room)));
            plan = std::move(room);
        });
    }
    // Reads the setting from the store again and not from memory, which lets a test notice when
    // only one of the two was changed.
    std::optional<Room> saved() {
        auto text = get_setting(*hub->store, "room");
        return text ? read_room(*text) : std::nullopt;
    }
    void exec(const std::string& sql) {
        auto lock = hub->store->lock();
        ASSERT_TRUE(lock->exec(sql)) << sql;
    }
};

// Drains the receiver and keeps only room events, so other broadcasts do not disturb the counts.
std::vector<Room> room_events(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<Room> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) {
            if (auto* r = std::get_if<ConsoleEvent::Room>(&e->value)) out.push_back(r->room);
        }
    }
    return out;
}

// Seats are row, then column, counted from 0. In this 5 by 6 room pc-b sits in the last row, 4,
// and pc-c in the last column, 5, so shrinking either side drops somebody.
const Room start{5, 6, {{"pc-a", {0, 0}}, {"pc-b", {4, 1}}, {"pc-c", {1, 5}}}};

TEST(ClassroomRoom, SetRoomTable) {
    struct Case {
        std::uint8_t rows, cols;
        std::optional<std::string> answer;
        Room after;
        bool event;
    };
    const std::string bounds = "a room has 1 to 12 rows and 1 to 12 columns";
    // Shrinking to 3 by 3 drops pc-b (row 4) and pc-c (column 5). At 5 by 2 only pc-c goes, since
    // pc-b's column 1 still fits. Asking for the present size succeeds without an event.
    const std::vector<Case> cases{
        {0, 5, bounds, start, false},
        {13, 5, bounds, start, false},
        {5, 0, bounds, start, false},
        {5, 6, std::nullopt, start, false},
        {12, 12, std::nullopt, Room{12, 12, start.seats}, true},
        {3, 3, std::nullopt, Room{3, 3, {{"pc-a", {0, 0}}}}, true},
        {5, 2, std::nullopt, Room{5, 2, {{"pc-a", {0, 0}}, {"pc-b", {4, 1}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        RoomLab lab;
        ASSERT_TRUE(lab.hub);
        lab.set(start);
        // Subscribed only after the plan is in place, so the count covers the request alone.
        auto rx = lab.hub->events->subscribe();
        EXPECT_EQ(handle_set_room(*lab.hub, c.rows, c.cols), c.answer);
        EXPECT_EQ(lab.room(), c.after);
        EXPECT_EQ(lab.saved(), c.after);
        auto events = room_events(*rx);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) EXPECT_EQ(events[0], c.after);
    }
}

TEST(ClassroomRoom, SetSeatTable) {
    struct Case {
        std::string name;
        std::string device;
        std::optional<Seat> seat;
        std::optional<std::string> answer;
        std::vector<Placement> after;
    };
    // In the swap, pc-b receives pc-a's old desk {0, 0} and pc-a moves to the end of the list.
    // Seat {2, 6} is outside because the last of 6 columns is 5. The unknown pc-d asks for pc-c's
    // desk, and pc-c must not lose it.
    const std::vector<Case> cases{
        {"swap with a seated PC", "pc-a", Seat{4, 1}, std::nullopt, {{"pc-b", {0, 0}}, {"pc-c", {1, 5}}, {"pc-a", {4, 1}}}},
        {"unknown PC", "pc-d", Seat{1, 5}, std::string(unknown_pc_text), start.seats},
        {"own desk", "pc-c", Seat{1, 5}, std::nullopt, start.seats},
        {"outside", "pc-a", Seat{2, 6}, std::string(desk_outside_text), start.seats},
        {"leave the plan", "pc-b", std::nullopt, std::nullopt, {{"pc-a", {0, 0}}, {"pc-c", {1, 5}}}},
        {"free desk", "pc-a", Seat{3, 3}, std::nullopt, {{"pc-b", {4, 1}}, {"pc-c", {1, 5}}, {"pc-a", {3, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomLab lab;
        ASSERT_TRUE(lab.hub);
        lab.set(start);
        auto rx = lab.hub->events->subscribe();
        EXPECT_EQ(handle_set_seat(*lab.hub, c.device, c.seat), c.answer);
        const Room after{5, 6, c.after};
        EXPECT_EQ(lab.room(), after);
        EXPECT_EQ(lab.saved(), after);
        // An event is due only if the seats changed, so a refusal and a move to one's own desk
        // both expect none.
        EXPECT_EQ(room_events(*rx).size(), c.after == start.seats ? 0u : 1u);
    }
}

TEST(ClassroomRoom, UnseatedPcTakesAnOccupiedDesk) {
    RoomLab lab;
    ASSERT_TRUE(lab.hub);
    lab.set(Room{5, 6, {{"pc-b", {4, 1}}, {"pc-c", {1, 5}}}});
    // pc-a has no desk: pc-c loses its desk, pc-a goes to the end.
    EXPECT_EQ(handle_set_seat(*lab.hub, "pc-a", Seat{1, 5}), std::nullopt);
    EXPECT_EQ(lab.room(), (Room{5, 6, {{"pc-b", {4, 1}}, {"pc-a", {1, 5}}}}));
    // No desk asked for a PC without one: nothing happens.
    auto rx = lab.hub->events->subscribe();
    EXPECT_EQ(handle_set_seat(*lab.hub, "pc-c", std::nullopt), std::nullopt);
    EXPECT_TRUE(room_events(*rx).empty());
}

TEST(ClassroomRoom, FailedSaveKeepsThePlan) {
    RoomLab lab;
    ASSERT_TRUE(lab.hub);
    lab.set(start);
    // Insert and update are both blocked, so the save fails whichever one it uses. The starting
    // plan has to be stored before this, or it would be refused as well.
    lab.exec("CREATE TRIGGER no_room_insert BEFORE INSERT ON settings WHEN NEW.key = 'room' "
             "BEGIN SELECT RAISE(ABORT, 'room refused'); END;"
             "CREATE TRIGGER no_room_update BEFORE UPDATE ON settings WHEN NEW.key = 'room' "
             "BEGIN SELECT RAISE(ABORT, 'room refused'); END;");
    auto rx = lab.hub->events->subscribe();
    EXPECT_EQ(handle_set_room(*lab.hub, 3, 3), std::optional<std::string>(room_not_saved_text));
    EXPECT_EQ(handle_set_seat(*lab.hub, "pc-a", Seat{4, 1}), std::optional<std::string>(room_not_saved_text));
    // This call gives the test no answer to check, so the failure is seen only in the unchanged
    // plan and the missing event.
    remove_from_room(*lab.hub, "pc-b");
    EXPECT_EQ(lab.room(), start);
    EXPECT_EQ(lab.saved(), start);
    EXPECT_TRUE(room_events(*rx).empty());

    lab.exec("DROP TRIGGER no_room_insert; DROP TRIGGER no_room_update;");
    // The same removal works once the triggers are gone. pc-z has no desk, so of the two calls
    // only the first sends an event.
    remove_from_room(*lab.hub, "pc-b");
    remove_from_room(*lab.hub, "pc-z");
    const Room after{5, 6, {{"pc-a", {0, 0}}, {"pc-c", {1, 5}}}};
    EXPECT_EQ(lab.room(), after);
    EXPECT_EQ(lab.saved(), after);
    EXPECT_EQ(room_events(*rx).size(), 1u);
}

TEST(ClassroomRoom, SeatHelpers) {
    EXPECT_EQ(seat_of(start.seats, "pc-b"), std::optional<Seat>(Seat{4, 1}));
    EXPECT_EQ(seat_of(start.seats, "pc-z"), std::nullopt);
    std::vector<Placement> twice{{"pc-a", {1, 1}}, {"pc-a", {2, 2}}};
    // When a PC is listed twice, the first entry counts.
    EXPECT_EQ(seat_of(twice, "pc-a"), std::optional<Seat>(Seat{1, 1}));
    EXPECT_TRUE(seats_equal(start.seats, start.seats));
    auto reordered = start.seats;
    std::swap(reordered[0], reordered[1]);
    // Order is part of equality: the same desks listed differently count as a change.
    EXPECT_FALSE(seats_equal(start.seats, reordered));
    EXPECT_FALSE(seats_equal(start.seats, twice));
}

}  // namespace
}  // namespace kiv::hub
