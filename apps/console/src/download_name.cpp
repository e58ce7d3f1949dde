/*
 * Reduces a suggested download name to a bare file name and tells CSV names from others. The name
 * is cut at the last slash, then control characters go and ill-formed bytes become U+FFFD.
 */
#include <kiv/console/download_name.hpp>

#include <kiv/common/utf8.hpp>

namespace kiv::console {

std::string download_file_name(std::string_view suggested) {
    const auto slash = suggested.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    std::string name;
    for (std::size_t i = 0; i < last.size();) {
        const auto step = kiv::decode_utf8(last, i);
        const char32_t c = step.scalar;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!step.valid) {
            name += "\xEF\xBF\xBD";
        } else if (!control) {
            name.append(last.substr(i, step.length));
        }
        i += step.length;
    }
    // A leading dot hides the file, and ".." climbs.
    name.erase(0, name.find_first_not_of('.'));
    // A suggestion such as "reports/" or ".." has nothing left by now.
    if (name.empty()) return "download";
    return name;
}

bool is_saved_download(std::string_view name) {
    constexpr std::string_view csv = ".csv";
    // The strict comparison refuses a bare ".csv", which has no stem.
    return name.size() > csv.size() && name.ends_with(csv);
}

}  // namespace kiv::console
