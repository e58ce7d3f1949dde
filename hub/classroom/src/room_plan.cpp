#include "kiv/hub/classroom/room_plan.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kiv/hub/core/settings.hpp"

namespace kiv::hub {

namespace {

// A change of the plan: its error, or the plan to show when it changed.
struct Committed {
    std::optional<std::string> error;
    std::optional<protocol::Room> changed;
};

// Saves `next` in place of the plan, under "room lock".
Committed commit_room(Hub& hub, protocol::Room& room, protocol::Room next) {
    auto outcome = save_room(hub, room, std::move(next));
    if (outcome.error || !outcome.changed) return {outcome.error, std::nullopt};
    return {std::nullopt, room};
}

// With "room lock" let go, shows a changed plan to every console. The
// error, if any.
std::optional<std::string> show_room(Hub& hub, Committed committed) {
    if (committed.changed) {
        broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Room{std::move(*committed.changed)}});
    }
    return committed.error;
}

bool inside(const protocol::Room& room, const protocol::Seat& seat) {
    return seat.row < room.rows && seat.col < room.cols;
}

void remove_placements(std::vector<protocol::Placement>& seats, std::string_view device_id) {
    std::erase_if(seats, [&](const protocol::Placement& p) { return p.device_id == device_id; });
}

}  // namespace

std::string room_size_text() {
    const auto max = std::to_string(room_max_side);
    return "a room has 1 to " + max + " rows and 1 to " + max + " columns";
}

std::optional<protocol::Seat> seat_of(const std::vector<protocol::Placement>& seats, std::string_view device_id) {
    for (const auto& p : seats) {
        if (p.device_id == device_id) return p.seat;
    }
    return std::nullopt;
}

bool seats_equal(const std::vector<protocol::Placement>& a, const std::vector<protocol::Placement>& b) {
    return a == b;
}

RoomSave save_room(Hub& hub, protocol::Room& current, protocol::Room next) {
    if (next.rows == current.rows && next.cols == current.cols && seats_equal(next.seats, current.seats)) {
        return {};
    }
    if (!put_setting(*hub.store, "room", write_room(next))) return {std::string(room_not_saved_text), false};
    current = std::move(next);
    return {std::nullopt, true};
}

std::optional<std::string> handle_set_room(Hub& hub, std::uint8_t rows, std::uint8_t cols) {
    return show_room(hub, hub.room.write([&](protocol::Room& room) -> Committed {
        if (rows < 1 || rows > room_max_side || cols < 1 || cols > room_max_side) return {room_size_text(), {}};
        protocol::Room next{rows, cols, {}};
        for (const auto& p : room.seats) {
            if (inside(next, p.seat)) next.seats.push_back(p);
        }
        return commit_room(hub, room, std::move(next));
    }));
}

std::optional<std::string> handle_set_seat(Hub& hub, std::string_view device_id, std::optional<protocol::Seat> seat) {
    const bool known =
        hub.devices.read([&](const DeviceMap& devices) { return devices.contains(std::string(device_id)); });
    if (!known) return std::string(unknown_pc_text);
    return show_room(hub, hub.room.write([&](protocol::Room& room) -> Committed {
        protocol::Room next = room;
        const auto old_seat = seat_of(next.seats, device_id);
        remove_placements(next.seats, device_id);
        if (seat) {
            if (!inside(next, *seat)) return {std::string(desk_outside_text), {}};
            auto other = std::find_if(next.seats.begin(), next.seats.end(),
                                      [&](const protocol::Placement& p) { return p.seat == *seat; });
            if (other != next.seats.end()) {
                if (old_seat) {
                    // The two PCs swap desks.
                    other->seat = *old_seat;
                } else {
                    const std::string dislodged = other->device_id;
                    remove_placements(next.seats, dislodged);
                }
            }
            next.seats.push_back(protocol::Placement{std::string(device_id), *seat});
        }
        return commit_room(hub, room, std::move(next));
    }));
}

void remove_from_room(Hub& hub, std::string_view device_id) {
    if (!hub.room.read([&](const protocol::Room& room) { return seat_of(room.seats, device_id).has_value(); })) return;
    // A failed save stays silent.
    (void)show_room(hub, hub.room.write([&](protocol::Room& room) {
        protocol::Room next = room;
        remove_placements(next.seats, device_id);
        return commit_room(hub, room, std::move(next));
    }));
}

}  // namespace kiv::hub
