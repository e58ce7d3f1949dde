// Reads any bytes as "console-pins.json": no crash, and whatever is
// accepted is written and read back equal, the second text byte for byte
// the first.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <kiv/console/pins.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pins = kiv::console::read_pins(text);
    if (!pins) return 0;
    const std::string written = kiv::console::write_pins(*pins);
    const auto again = kiv::console::read_pins(written);
    if (!again || *again != *pins || kiv::console::write_pins(*again) != written) std::abort();
    return 0;
}
