// Slide frames arrive from consoles as raw bytes: a frame is accepted with
// its header or refused with a reason, never a crash, and an accepted one
// holds what the checks promise.
//
// Input: three bytes of filler length (low 21 bits), then the frame's first
// bytes (grown_frame.hpp), so a frame past the 1.5 MB limit comes from a
// small input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "grown_frame.hpp"
#include "kiv/hub/classroom/slides.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
    if (input_size < 3) return 0;
    const auto bytes = kiv::hub::testing::grown_frame(input, input_size, 0x1FFFFF);
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    const std::span<const std::uint8_t> frame(data, size);
    const auto check = kiv::hub::check_slide_frame(frame);
    if (check.header.has_value() == check.error.has_value()) std::abort();
    if (check.header) {
        const auto& h = *check.header;
        if (size < kiv::hub::slide_frame_min || size > kiv::hub::slide_frame_max) std::abort();
        if (data[0] != 0x53 || data[1] != 1 || data[10] != 0xFF || data[11] != 0xD8) std::abort();
        if (h.width < 1 || h.width > 2560 || h.height < 1 || h.height > 2560) std::abort();
    } else if (check.error->empty()) {
        std::abort();
    }
    return 0;
}
