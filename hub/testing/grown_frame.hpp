#pragma once

// Large frames for fuzz targets from small inputs: a committed corpus stays
// small, and a frame at or past a size limit is still one mutation away.
// The input is three bytes (big-endian) of filler length, masked, then the
// frame's own first bytes; the filler (one repeated byte) follows them.
//
// The frame sits at the very end of one buffer kept for the whole run, so a
// read past its end still meets ASan's redzone, while a megabyte frame costs
// a memset rather than fresh pages on every input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace kiv::hub::testing {

inline std::span<const std::uint8_t> grown_frame(const std::uint8_t* input, std::size_t size, std::size_t mask) {
    static std::unique_ptr<std::uint8_t[]> buffer;
    static std::size_t capacity = 0;
    if (size < 3) return {};
    const std::size_t filler = ((std::size_t{input[0]} << 16) | (std::size_t{input[1]} << 8) | input[2]) & mask;
    const std::size_t own = size - 3;
    const std::size_t length = own + filler;
    if (!buffer || length > capacity) {
        capacity = std::max<std::size_t>(length, 1);
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    }
    std::uint8_t* frame = buffer.get() + (capacity - length);
    std::copy_n(input + 3, own, frame);
    std::memset(frame + own, 0xA5, filler);
    return {frame, length};
}

}  // namespace kiv::hub::testing
