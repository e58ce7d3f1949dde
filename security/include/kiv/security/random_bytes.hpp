#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::security {

// Fills the bytes from the kernel's random source. Losing that source leaves
// nothing safe to do, so the process ends at once.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> bytes;
    random_bytes(std::span<std::uint8_t>(bytes));
    return bytes;
}

}  // namespace kiv::security
