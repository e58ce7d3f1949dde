// Thumbnail frames arrive from PCs as raw bytes: a frame is accepted or
// refused with its reason, never a crash, and an accepted one rebuilds into
// a console frame of the expected size.
//
// Input: three bytes of filler length (low 20 bits), then the frame's first
// bytes (grown_frame.hpp), so a picture past its quarter-megabyte limit
// comes from a small input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "grown_frame.hpp"
#include "kiv/hub/core/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
    if (input_size < 3) return 0;
    const auto bytes = kiv::hub::testing::grown_frame(input, input_size, 0xFFFFF);
    const std::size_t size = bytes.size();
    const std::span<const std::uint8_t> frame(bytes.data(), size);
    auto result = kiv::hub::parse_thumbnail_frame(frame, "pc-1");
    if (auto* t = std::get_if<kiv::hub::Thumbnail>(&result)) {
        // Magic and version stay, the id length byte and the 4 id bytes come in.
        if (t->console_frame.size() != size + 5) std::abort();
    }
    (void)kiv::hub::parse_thumbnail_frame(frame, std::nullopt);
    return 0;
}
