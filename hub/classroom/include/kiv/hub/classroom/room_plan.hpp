#pragma once

// The room plan: the size of the grid of desks and which PC sits where.
// Changes are saved to the setting "room" before they replace the plan in
// memory, and every console is shown the new plan. Never audited.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"
#include "kiv/protocol/room.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::uint8_t room_max_side = 12;

// "a room has 1 to 12 rows and 1 to 12 columns".
std::string room_size_text();

std::optional<protocol::Seat> seat_of(const std::vector<protocol::Placement>& seats, std::string_view device_id);
bool seats_equal(const std::vector<protocol::Placement>& a, const std::vector<protocol::Placement>& b);

// With "room lock" held for writing: an unchanged room is a success without
// a write; otherwise the setting first, then memory. The room event is sent
// by the caller after it lets go of the lock, when `changed` says so.
struct RoomSave {
    std::optional<std::string> error;
    bool changed = false;
};
RoomSave save_room(Hub& hub, protocol::Room& current, protocol::Room next);

std::optional<std::string> handle_set_room(Hub& hub, std::uint8_t rows, std::uint8_t cols);
std::optional<std::string> handle_set_seat(Hub& hub, std::string_view device_id, std::optional<protocol::Seat> seat);

// Takes a removed PC off every desk; a failed save stays silent.
void remove_from_room(Hub& hub, std::string_view device_id);

}  // namespace kiv::hub
