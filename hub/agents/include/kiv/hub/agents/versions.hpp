#pragma once

// Agent version texts, read as [epoch ":"] version ["-" release] and
// compared number by number, so that 1.10 is newer than 1.4 and 1.2 equals
// 1.2.0.

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kiv::hub {

struct ParsedVersion {
    std::uint64_t epoch = 0;
    std::vector<std::uint64_t> numbers;
    std::uint64_t release = 0;
    bool operator==(const ParsedVersion&) const = default;
};

// The pieces between ".", "_" and "+", each counted by its leading decimal
// digits: 0 with none or on overflow; empty pieces count too.
std::vector<std::uint64_t> version_numbers(std::string_view text);

// The epoch is the text before the first ":" as a whole u64 (else 0); the
// release the text after the last "-", up to its first ".", as a whole
// number (else 0).
ParsedVersion parse_version(std::string_view text);

// Epochs, then the numbers one by one (a missing one counts 0), then the
// releases.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace kiv::hub
