/*
 * Reads the behaviour text of the --files option into a FilesBehaviour and writes one back as
 * text. Plain words are matched first, then the forms with a number after a prefix, and whatever
 * matches none of them ends in one error that lists every form. The helpers return nullopt for a
 * bad number and leave the message to the caller.
 */
#include "kiv/sim_agent/files_behaviour.hpp"

#include <charconv>

namespace kiv::sim_agent {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t high) {
    // Nineteen digits always fit in 64 bits, as the largest such number is just under 10^19 and
    // the type holds about 1.8 * 10^19.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x". A sign is refused too, as from_chars
    // takes none for an unsigned type.
    if (error != std::errc{} || end != text.data() + text.size() || value > high) return std::nullopt;
    return value;
}

// A missing prefix and a bad number look the same to the caller, which then tries the next form.
std::optional<std::uint64_t> after(std::string_view text, std::string_view prefix, std::uint64_t high) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return whole_number(text.substr(prefix.size()), high);
}

FilesBehaviour kind_only(FilesKind kind) {
    FilesBehaviour behaviour;
    behaviour.kind = kind;
    return behaviour;
}

}  // namespace

kiv::Result<FilesBehaviour> read_files_behaviour(std::string_view text) {
    FilesBehaviour behaviour;
    // Relies on a default-constructed FilesBehaviour having the kind deliver.
    if (text == "deliver") return behaviour;
    if (text == "wait") return kind_only(FilesKind::wait);
    if (text == "silent") return kind_only(FilesKind::silent);
    if (text == "ignore") return kind_only(FilesKind::ignore);
    if (text == "fail") return kind_only(FilesKind::fail);
    if (text.starts_with("fail:")) {
        behaviour.kind = FilesKind::fail;
        // "fail:" gives an empty text and "fail" gives none; files_behaviour_text() keeps the two
        // apart.
        behaviour.fail_text = std::string(text.substr(5));
        return behaviour;
    }
    if (auto bytes = after(text, "drop-after:", UINT64_MAX)) {
        behaviour.kind = FilesKind::drop_after;
        behaviour.bytes = *bytes;
        return behaviour;
    }
    if (auto bytes = after(text, "leave-after:", UINT64_MAX)) {
        behaviour.kind = FilesKind::leave_after;
        behaviour.bytes = *bytes;
        return behaviour;
    }
    if (auto ms = after(text, "hold:", 3'600'000)) {
        behaviour.kind = FilesKind::hold;
        behaviour.ms = static_cast<std::uint32_t>(*ms);
        return behaviour;
    }
    // "parallel:0" is a valid number for after(), so the lower limit is tested here; it then falls
    // through to the error.
    if (auto count = after(text, "parallel:", 16); count && *count >= 1) {
        behaviour.kind = FilesKind::parallel;
        behaviour.count = static_cast<unsigned>(*count);
        return behaviour;
    }
    return kiv::fail(
        "--files must be deliver, wait, fail, fail:<text>, silent, ignore, drop-after:<bytes>, leave-after:<bytes>, "
        "hold:<ms> (up to 3600000) or parallel:<n> (1 to 16), optionally after a share such as 10%:");
}

// The result can be read again by read_files_behaviour(). Numbers come out without leading zeros,
// so "hold:0250" returns as "hold:250".
std::string files_behaviour_text(const FilesBehaviour& behaviour) {
    switch (behaviour.kind) {
        case FilesKind::deliver: return "deliver";
        case FilesKind::wait: return "wait";
        case FilesKind::fail: return behaviour.fail_text ? "fail:" + *behaviour.fail_text : "fail";
        case FilesKind::silent: return "silent";
        case FilesKind::ignore: return "ignore";
        case FilesKind::drop_after: return "drop-after:" + std::to_string(behaviour.bytes);
        case FilesKind::leave_after: return "leave-after:" + std::to_string(behaviour.bytes);
        case FilesKind::hold: return "hold:" + std::to_string(behaviour.ms);
        case FilesKind::parallel: return "parallel:" + std::to_string(behaviour.count);
    }
    return "deliver";
}

}  // namespace kiv::sim_agent
