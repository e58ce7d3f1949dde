// Stored settings come back from a file that anything may have damaged:
// every reader must give a value or nothing, never crash or run away. A
// value a reader accepts is written, read again and comes back equal, so
// what the hub stores it can always read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/hub/core/settings.hpp"

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto value = read(text);
    if (!value) return;
    auto again = read(write(*value));
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::hub;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, read_room, [](const auto& room) { return write_room(room); });
    round_trip(text, read_locks, [](const auto& locks) { return write_locks(locks); });
    round_trip(text, read_web, [](const auto& web) { return write_web(web); });
    round_trip(text, read_class, [](const auto& state) { return write_class(state); });
    round_trip(text, read_hardware_column, [](const auto& hardware) { return write_hardware(hardware); });
    return 0;
}
