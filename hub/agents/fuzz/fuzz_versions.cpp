// Two version texts (split at the first line feed): the comparison is a
// total order in both directions and every text equals itself.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/hub/agents/versions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cut = text.find('\n');
    const auto a = text.substr(0, cut);
    const auto b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    (void)kiv::hub::parse_version(a);
    if (kiv::hub::compare_versions(a, a) != std::strong_ordering::equal) std::abort();
    if (kiv::hub::compare_versions(a, b) != (0 <=> kiv::hub::compare_versions(b, a))) std::abort();
    return 0;
}
