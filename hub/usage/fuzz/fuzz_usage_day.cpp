// A stored usage day comes back from a row anything may have damaged: a
// readable day is written again and reads back equal, and the text it is
// written as is stable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/hub/usage/usage_counters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto loaded = kiv::hub::read_stored_day(text);
    if (!loaded) return 0;
    const std::string written = kiv::hub::write_stored_day(loaded->day, loaded->pcs);
    const auto again = kiv::hub::read_stored_day(written);
    if (!again || again->day != loaded->day || again->pcs != loaded->pcs) {
        std::fprintf(stderr, "oracle failed: a readable day reads back equal\n");
        std::abort();
    }
    if (kiv::hub::write_stored_day(again->day, again->pcs) != written) {
        std::fprintf(stderr, "oracle failed: a day is written the same way twice\n");
        std::abort();
    }
    return 0;
}
