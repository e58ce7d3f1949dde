/*
 * Judges an offer from its arguments alone, taking no lock and touching no disk. The first failing
 * check decides the text, so an offer with several faults gets one answer, and the later loops run
 * over at most 20 files and 500 targets.
 */
#include "kiv/hub/shares/share_offer_check.hpp"

#include <limits>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {

bool is_allowed_file_name(std::string_view name) {
    if (name == "." || name == "..") return false;
    // Bytes below 0x80 never occur inside a longer UTF-8 sequence, so the
    // ASCII controls and the separators are found byte by byte.
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
    }
    // Control characters encoded in several bytes escape the byte loop, so the decoded code points
    // are tested too.
    for (const char32_t c : code_points(name)) {
        if (is_control(c)) return false;
    }
    // Length is measured without the surrounding white space, and a name of nothing but white
    // space is refused.
    const auto trimmed = trim_white_space(name);
    if (trimmed.empty()) return false;
    return scalar_count(trimmed) <= file_name_max;
}

std::uint64_t share_total_bytes(const std::vector<protocol::FileOffer>& files) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    // Compares before adding, so the sum cannot wrap. With a total of 10 and a size of most - 5,
    // 10 > 5 gives most, where plain addition would give 4 and pass the limit.
    for (const auto& file : files) total = total > most - file.size ? most : total + file.size;
    return total;
}

std::optional<std::string> check_share_offer(std::string_view share_id, const std::vector<std::string>& targets,
                                             const std::vector<protocol::FileOffer>& files) {
    if (!is_share_id(share_id)) return std::string(cannot_send_text);
    if (files.empty()) return std::string(no_files_text);
    if (files.size() > share_files_max) return std::string(too_many_files_text);
    for (const auto& file : files) {
        if (!is_allowed_file_name(file.name)) return std::string(file_name_text);
    }
    if (share_total_bytes(files) > share_bytes_max) return std::string(too_large_text);
    if (targets.size() > share_targets_max) return std::string(cannot_send_text);
    for (const auto& id : targets) {
        if (!is_valid_pc_id(id)) return std::string(cannot_send_text);
    }
    return std::nullopt;
}

}  // namespace kiv::hub
