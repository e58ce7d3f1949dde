#pragma once

// The room plan and the running class, as consoles see them and as the hub
// keeps them in its settings.

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::protocol {

// One desk, row and column counted from 0.
struct Seat {
    std::uint8_t row = 0;
    std::uint8_t col = 0;
    bool operator==(const Seat&) const = default;
};

// One PC at one desk.
struct Placement {
    std::string device_id;
    Seat seat;
    bool operator==(const Placement&) const = default;
};

struct Room {
    std::uint8_t rows = 0;
    std::uint8_t cols = 0;
    std::vector<Placement> seats;
    bool operator==(const Room&) const = default;
};

struct ClassView {
    std::string name;
    std::string by;
    std::uint64_t since = 0;
    bool operator==(const ClassView&) const = default;
};

}  // namespace kiv::protocol
