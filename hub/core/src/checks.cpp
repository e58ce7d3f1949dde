/*
 * Checks and cleans text that comes from people and PCs; the functions share no state. PC ids, lab
 * names and long texts are accepted or refused, while hardware names and other PC texts are
 * repaired by dropping what does not belong. Lengths are counted in code points, except for PC
 * ids, which are limited in bytes.
 */
#include "kiv/hub/core/checks.hpp"

#include <algorithm>
#include <array>

#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

bool is_valid_pc_id(std::string_view text) {
    if (text.empty() || text.size() > pc_id_max_bytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// Sets exactly one of the two results, the trimmed name or the rule text. Trimming comes first, so
// a line break at the end is harmless while one inside the name is refused.
LabNameCheck check_lab_name(std::string_view text) {
    const std::string valid = make_valid_utf8(text);
    const auto trimmed = trim_white_space(valid);
    const auto points = code_points(trimmed);
    if (points.empty() || points.size() > 60 || std::any_of(points.begin(), points.end(), is_control)) {
        return {std::nullopt, std::string(lab_name_rule_text)};
    }
    return {std::string(trimmed), std::nullopt};
}

// Exactly 500 characters pass. The text must already be valid UTF-8 for the count to hold.
std::optional<std::string> check_text_length(std::string_view text) {
    if (scalar_count(text) > 500) return std::string("text is longer than 500 characters");
    return std::nullopt;
}

// Returns nothing for text that says nothing about the machine, such as "Default String" or
// "0000". The placeholders must stay in lower case, because they are compared with the lowercased
// text; the result keeps its own case.
std::optional<std::string> clean_hardware_text(std::string_view text) {
    static constexpr std::array<std::string_view, 23> placeholders{
        "to be filled by o.e.m.", "to be filled by oem", "default string", "system manufacturer",
        "system product name", "system serial number", "system version", "chassis manufacturer",
        "chassis serial number", "base board serial number", "not specified", "not applicable", "not available",
        "none", "n/a", "na", "oem", "o.e.m.", "unknown", "invalid", "123456789", "0123456789", "1234567890"};
    auto points = code_points(make_valid_utf8(text));
    // Done before trimming, so blanks hidden behind a control character are trimmed as well.
    std::erase_if(points, is_control);
    std::string kept = std::string(trim_white_space(to_utf8(points)));
    auto kept_points = code_points(kept);
    if (kept_points.size() > 64) {
        // Cut by code points, so no UTF-8 sequence is split.
        kept_points.resize(64);
        kept = to_utf8(kept_points);
    }
    const std::string lower = lowercase(kept);
    if (lower.empty()) return std::nullopt;
    if (std::find(placeholders.begin(), placeholders.end(), lower) != placeholders.end()) return std::nullopt;
    const auto lower_points = code_points(lower);
    const bool one_char_repeated = std::all_of(lower_points.begin(), lower_points.end(),
                                               [&](char32_t c) { return c == lower_points[0]; });
    // "0000" is dropped, but a lone "0" may be a real value and stays.
    if (one_char_repeated && lower.size() > 1) return std::nullopt;
    return kept;
}

std::optional<protocol::Hardware> clean_hardware(const protocol::Hardware& hardware) {
    auto maker = clean_hardware_text(hardware.maker);
    auto model = clean_hardware_text(hardware.model);
    // A serial alone is not enough to keep the record. If only one of maker and model is usable,
    // the other becomes empty text.
    if (!maker && !model) return std::nullopt;
    protocol::Hardware out;
    out.maker = maker.value_or("");
    out.model = model.value_or("");
    if (hardware.serial) out.serial = clean_hardware_text(*hardware.serial);
    return out;
}

std::string strip_control_chars(std::string_view text) {
    const std::string valid = make_valid_utf8(text);
    std::u32string kept;
    for (char32_t c : code_points(trim_white_space(valid))) {
        if (is_control(c)) continue;
        kept.push_back(c);
        if (kept.size() == 60) break;
    }
    // Trimmed a second time, because dropping a control character or stopping at 60 can leave a
    // blank at the end.
    return std::string(trim_white_space(to_utf8(kept)));
}

// Keeps tabs but removes line breaks, so the result is a single line. It neither trims nor limits
// the length.
std::string clean_pc_text(std::string_view text) {
    auto points = code_points(make_valid_utf8(text));
    std::erase_if(points, [](char32_t c) { return c != U'\t' && is_control(c); });
    return to_utf8(points);
}

// Works in place and leaves info.id alone. Placeholder hardware names survive this step;
// clean_hardware is what removes them.
void clean_device_info(protocol::DeviceInfo& info) {
    const auto clean = [](std::string& text) { text = clean_pc_text(text); };
    clean(info.hostname);
    clean(info.os);
    clean(info.agent_version);
    if (info.mac) clean(*info.mac);
    if (info.hardware) {
        clean(info.hardware->maker);
        clean(info.hardware->model);
        if (info.hardware->serial) clean(*info.hardware->serial);
    }
}

// Copies the fields as they are, so any cleaning has to happen before this call.
protocol::DeviceView device_from_info(const protocol::DeviceInfo& info, std::uint64_t now_ms) {
    protocol::DeviceView v;
    v.id = info.id;
    v.hostname = info.hostname;
    v.os = info.os;
    v.agent_version = info.agent_version;
    v.hardware = info.hardware;
    v.last_seen = now_ms;
    v.presence = protocol::Presence::online;
    return v;
}

}  // namespace kiv::hub
