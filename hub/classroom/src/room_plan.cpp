#include "kiv/hub/classroom/room_plan.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kiv/hub/core/settings.hpp"

namespace kiv::hub {

namespace {

// Saves `next` in place of the plan, then, with "room lock" let go, shows
// the new plan to every console when it changed. The error, if any.
std::optional<std::string> commit_room(Hub& hub, std::unique_lock<RankedSharedMutex>& lock, protocol::Room next) {
    auto outcome = save_room(hub, hub.room, std::move(next));
    if (outcome.error || !outcome.changed) return outcome.error;
    protocol::Room saved = hub.room;
    lock.unlock();
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Room{std::move(saved)}});
    return std::nullopt;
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
    std::unique_lock lock(hub.room_lock);
    if (rows < 1 || rows > room_max_side || cols < 1 || cols > room_max_side) return room_size_text();
    protocol::Room next{rows, cols, {}};
    for (const auto& p : hub.room.seats) {
        if (inside(next, p.seat)) next.seats.push_back(p);
    }
    return commit_room(hub, lock, std::move(next));
}

std::optional<std::string> handle_set_seat(Hub& hub, std::string_view device_id, std::optional<protocol::Seat> seat) {
    {
        std::shared_lock devices(hub.devices_lock);
        if (!hub.devices.contains(std::string(device_id))) return std::string(unknown_pc_text);
    }
    std::unique_lock lock(hub.room_lock);
    protocol::Room next = hub.room;
    const auto old_seat = seat_of(next.seats, device_id);
    remove_placements(next.seats, device_id);
    if (seat) {
        if (!inside(next, *seat)) return std::string(desk_outside_text);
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
    return commit_room(hub, lock, std::move(next));
}

void remove_from_room(Hub& hub, std::string_view device_id) {
    {
        std::shared_lock lock(hub.room_lock);
        if (!seat_of(hub.room.seats, device_id)) return;
    }
    std::unique_lock lock(hub.room_lock);
    protocol::Room next = hub.room;
    remove_placements(next.seats, device_id);
    // A failed save stays silent.
    (void)commit_room(hub, lock, std::move(next));
}

}  // namespace kiv::hub
