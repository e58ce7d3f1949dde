/*
 * Orders version texts made of an optional epoch, a row of numbers and an optional release,
 * compared in that sequence. Parsing never fails: a part that is not a number counts as 0 and
 * letters after leading digits are ignored, so different texts can compare equal.
 */
#include "kiv/hub/agents/versions.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kiv::hub {

namespace {

// The whole text as a decimal u64, or none.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits followed by anything else give none: "1rc" is refused here, while leading_number
    // reads it as 1.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t leading_number(std::string_view piece) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars takes no sign, so only digits were read; none or too many
    // count 0.
    if (ec != std::errc{} || end == piece.data()) return 0;
    return value;
}

}  // namespace

// Each piece between separators gives one number, so "1.2rc3_4" becomes 1, 2, 4. An empty text
// gives a single 0, so the list is never empty.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const auto cut = text.find_first_of("._+");
        numbers.push_back(leading_number(text.substr(0, cut)));
        if (cut == std::string_view::npos) return numbers;
        text.remove_prefix(cut + 1);
    }
}

// The epoch ends at the first colon; the release follows the last dash and stops at its first dot.
// "2:1.4-rc-3.el9" gives epoch 2, numbers 1 and 4, and release 3. The epoch is cut off first, so a
// dash before the colon is not taken for the release.
ParsedVersion parse_version(std::string_view text) {
    ParsedVersion parsed;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        parsed.epoch = whole_number(text.substr(0, colon)).value_or(0);
        text.remove_prefix(colon + 1);
    }
    if (const auto dash = text.rfind('-'); dash != std::string_view::npos) {
        auto release = text.substr(dash + 1);
        release = release.substr(0, release.find('.'));
        parsed.release = whole_number(release).value_or(0);
        text = text.substr(0, dash);
    }
    parsed.numbers = version_numbers(text);
    return parsed;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto left = parse_version(a);
    const auto right = parse_version(b);
    if (auto order = left.epoch <=> right.epoch; order != 0) return order;
    // The shorter list is filled up with zeros, so 1.2 equals 1.2.0. Pieces compare as numbers,
    // not as text, which puts 1.10 above 1.9.
    const auto count = std::max(left.numbers.size(), right.numbers.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto x = i < left.numbers.size() ? left.numbers[i] : 0;
        const auto y = i < right.numbers.size() ? right.numbers[i] : 0;
        if (auto order = x <=> y; order != 0) return order;
    }
    return left.release <=> right.release;
}

}  // namespace kiv::hub
