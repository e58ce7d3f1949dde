// Thumbnail frames arrive from PCs as raw bytes: a frame is accepted or
// refused with its reason, never a crash, and an accepted one rebuilds into
// a console frame of the expected size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "kiv/hub/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    auto result = kiv::hub::parse_thumbnail_frame(frame, "pc-1");
    if (auto* t = std::get_if<kiv::hub::Thumbnail>(&result)) {
        // Magic and version stay, the id length byte and the 4 id bytes come in.
        if (t->console_frame.size() != size + 5) std::abort();
    }
    (void)kiv::hub::parse_thumbnail_frame(frame, std::nullopt);
    return 0;
}
