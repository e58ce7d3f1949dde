#include "kiv/hub/classroom/input_batch.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace kiv::hub {

const std::array<std::string_view, 104> key_names{
    "Escape",       "Digit1",       "Digit2",        "Digit3",         "Digit4",       "Digit5",
    "Digit6",       "Digit7",       "Digit8",        "Digit9",         "Digit0",       "Minus",
    "Equal",        "Backspace",    "Tab",           "KeyQ",           "KeyW",         "KeyE",
    "KeyR",         "KeyT",         "KeyY",          "KeyU",           "KeyI",         "KeyO",
    "KeyP",         "BracketLeft",  "BracketRight",  "Enter",          "ControlLeft",  "KeyA",
    "KeyS",         "KeyD",         "KeyF",          "KeyG",           "KeyH",         "KeyJ",
    "KeyK",         "KeyL",         "Semicolon",     "Quote",          "Backquote",    "ShiftLeft",
    "Backslash",    "KeyZ",         "KeyX",          "KeyC",           "KeyV",         "KeyB",
    "KeyN",         "KeyM",         "Comma",         "Period",         "Slash",        "ShiftRight",
    "NumpadMultiply", "AltLeft",    "Space",         "CapsLock",       "F1",           "F2",
    "F3",           "F4",           "F5",            "F6",             "F7",           "F8",
    "F9",           "F10",          "NumLock",       "ScrollLock",     "Numpad7",      "Numpad8",
    "Numpad9",      "NumpadSubtract", "Numpad4",     "Numpad5",        "Numpad6",      "NumpadAdd",
    "Numpad1",      "Numpad2",      "Numpad3",       "Numpad0",        "NumpadDecimal", "IntlBackslash",
    "F11",          "F12",          "NumpadEnter",   "ControlRight",   "NumpadDivide", "PrintScreen",
    "AltRight",     "Home",         "ArrowUp",       "PageUp",         "ArrowLeft",    "ArrowRight",
    "End",          "ArrowDown",    "PageDown",      "Insert",         "Delete",       "MetaLeft",
    "MetaRight",    "ContextMenu"};

bool is_key_name(std::string_view code) {
    return std::find(key_names.begin(), key_names.end(), code) != key_names.end();
}

namespace {

bool wheel_step_fits(std::int16_t step) { return step >= -input_wheel_limit && step <= input_wheel_limit; }

bool event_fits(const protocol::InputEvent& event) {
    return std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, protocol::InputEvent::Move>) {
                return e.x <= input_position_max && e.y <= input_position_max;
            } else if constexpr (std::is_same_v<T, protocol::InputEvent::Wheel>) {
                return wheel_step_fits(e.dx) && wheel_step_fits(e.dy);
            } else if constexpr (std::is_same_v<T, protocol::InputEvent::Key>) {
                return is_key_name(e.code);
            } else {
                return true;  // a button carries nothing to check
            }
        },
        event.value);
}

}  // namespace

bool input_batch_fits(const std::vector<protocol::InputEvent>& events) {
    if (events.size() > input_batch_max) return false;
    return std::all_of(events.begin(), events.end(), event_fits);
}

}  // namespace kiv::hub
