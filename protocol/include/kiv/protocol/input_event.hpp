#pragma once

// One remote-control input for a controlled PC, tagged by "kind". The reader
// takes any value of the field kinds; the hub's session applies the ranges
// (0..10000, -2400..2400, the 104 key names) afterwards.

#include <cstdint>
#include <string>
#include <variant>

#include "kiv/protocol/enums.hpp"

namespace kiv::protocol {

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace input_event_variants {

// Ten-thousandths of the screen's width and height.
struct Move {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Move&) const = default;
};

struct Button {
    MouseButton button = MouseButton::left;
    bool down = false;
    bool operator==(const Button&) const = default;
};

// 120ths of a wheel notch; dy positive scrolls up.
struct Wheel {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const Wheel&) const = default;
};

// A browser key code name such as "KeyA".
struct Key {
    std::string code;
    bool down = false;
    bool operator==(const Key&) const = default;
};

}  // namespace input_event_variants

struct InputEvent {
    using Move = input_event_variants::Move;
    using Button = input_event_variants::Button;
    using Wheel = input_event_variants::Wheel;
    using Key = input_event_variants::Key;

    using Variant = std::variant<Move, Button, Wheel, Key>;
    Variant value;
    bool operator==(const InputEvent&) const = default;
};

}  // namespace kiv::protocol
