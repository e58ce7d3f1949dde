// Remote input batches come from consoles: any text either fails to read or
// reads into a batch that the checks accept or refuse, never a crash; an
// accepted batch keeps every limit. The raw bytes are also read as packed
// events so the checks see values the JSON reader would never produce.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kiv/hub/classroom/input_batch.hpp"
#include "kiv/protocol/console_message.hpp"

namespace {

using kiv::protocol::InputEvent;

void check_accepted(const std::vector<InputEvent>& events) {
    if (!kiv::hub::input_batch_fits(events)) return;
    if (events.size() > kiv::hub::input_batch_max) std::abort();
    for (const auto& event : events) {
        std::visit(
            [](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, InputEvent::Move>) {
                    if (e.x > 10000 || e.y > 10000) std::abort();
                } else if constexpr (std::is_same_v<T, InputEvent::Wheel>) {
                    if (e.dx < -2400 || e.dx > 2400 || e.dy < -2400 || e.dy > 2400) std::abort();
                } else if constexpr (std::is_same_v<T, InputEvent::Key>) {
                    if (!kiv::hub::is_key_name(e.code)) std::abort();
                }
            },
            event.value);
    }
}

// Five bytes an event: kind, then two little-endian 16-bit values.
std::vector<InputEvent> packed_events(const std::uint8_t* data, std::size_t size) {
    std::vector<InputEvent> events;
    for (std::size_t at = 0; at + 5 <= size; at += 5) {
        const auto a = static_cast<std::uint16_t>(data[at + 1] | (data[at + 2] << 8));
        const auto b = static_cast<std::uint16_t>(data[at + 3] | (data[at + 4] << 8));
        switch (data[at] % 4) {
            case 0:
                events.push_back({InputEvent::Move{a, b}});
                break;
            case 1:
                events.push_back({InputEvent::Wheel{static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)}});
                break;
            case 2:
                events.push_back({InputEvent::Key{std::string(kiv::hub::key_names[a % kiv::hub::key_names.size()]) +
                                                      (b % 2 ? "" : "x"),
                                                  b % 3 == 0}});
                break;
            default:
                events.push_back({InputEvent::Button{kiv::protocol::MouseButton::left, a % 2 == 0}});
                break;
        }
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto message = kiv::protocol::parse_console_message(text)) {
        if (const auto* input = std::get_if<kiv::protocol::ConsoleMessage::Input>(&message->value)) {
            check_accepted(input->events);
        }
    }
    check_accepted(packed_events(data, size));
    return 0;
}
