// Stored settings come back from a file that anything may have damaged:
// every reader must give a value or nothing, never crash or run away.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/hub/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto room = kiv::hub::read_room(text)) (void)kiv::hub::write_room(*room);
    if (auto locks = kiv::hub::read_locks(text)) (void)kiv::hub::write_locks(*locks);
    if (auto web = kiv::hub::read_web(text)) (void)kiv::hub::write_web(*web);
    if (auto state = kiv::hub::read_class(text)) (void)kiv::hub::write_class(*state);
    if (auto hw = kiv::hub::read_hardware_column(text)) (void)kiv::hub::write_hardware(*hw);
    return 0;
}
