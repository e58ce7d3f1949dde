/*
 * Checks a binary thumbnail frame and splits it into its fields, or returns an error text for the
 * first check that fails. Given a device id, it also builds a second frame for the console, which
 * carries the id ahead of the unchanged fields and picture.
 */
#include "kiv/hub/core/thumbnail.hpp"

#include <algorithm>

#include "kiv/hub/core/checks.hpp"

namespace kiv::hub {

namespace {

// Reads two bytes, high one first: 0x07 0x80 gives 1920. The caller must make sure that at + 1
// lies inside b.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
    // The length is checked first, so a short input is simply no match and nothing is read past
    // its end.
    if (bytes.size() < at + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Compares opening bytes only and does not decode the picture. In format 2, bytes 4 to 7 hold a
// size that varies from file to file, so they are skipped.
bool matches_format(std::uint8_t format, std::span<const std::uint8_t> picture) {
    switch (format) {
        case 1: return starts_with(picture, {0xFF, 0xD8, 0xFF});
        case 2: return starts_with(picture, {'R', 'I', 'F', 'F'}) && starts_with(picture, {'W', 'E', 'B', 'P'}, 8);
        case 3: return starts_with(picture, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
        default: return false;
    }
}

}  // namespace

std::variant<Thumbnail, ThumbnailError> parse_thumbnail_frame(std::span<const std::uint8_t> frame,
                                                              std::optional<std::string_view> device_id) {
    // Two bytes are enough to tell the kind and version, so a short frame of another version is
    // reported by its version, not its length.
    if (frame.size() < 2) return ThumbnailError{"frame too short"};
    if (frame[0] != 0x54) return ThumbnailError{"not a thumbnail frame"};
    if (frame[1] != 1) return ThumbnailError{"thumbnail version " + std::to_string(frame[1]) + " not supported"};
    // The header is 15 bytes: kind, version, eight of time, two each of width and height, and the
    // format. This check covers all the fixed indexes below.
    if (frame.size() < 15) return ThumbnailError{"frame too short"};
    Thumbnail t;
    t.format = frame[14];
    if (t.format < 1 || t.format > 3) {
        return ThumbnailError{"image format " + std::to_string(t.format) + " not supported"};
    }
    t.width = be16(frame, 10);
    t.height = be16(frame, 12);
    if (t.width < 1 || t.width > 1920 || t.height < 1 || t.height > 1920) {
        return ThumbnailError{"picture size " + std::to_string(t.width) + "\u00d7" + std::to_string(t.height) +
                              " not allowed"};
    }
    const auto picture = frame.subspan(15);
    if (picture.empty()) return ThumbnailError{"picture is empty"};
    if (picture.size() > max_picture_bytes) {
        return ThumbnailError{"picture of " + std::to_string(picture.size()) + " bytes is larger than " +
                              std::to_string(max_picture_bytes)};
    }
    if (!matches_format(t.format, picture)) return ThumbnailError{"picture bytes do not match their format"};
    // The time is stored high byte first, so each turn shifts the earlier bytes up by eight bits.
    // Six zero bytes, then 0x01 and 0x02, give 258.
    for (std::size_t i = 2; i < 10; ++i) t.taken_at = (t.taken_at << 8) | frame[i];
    if (device_id) {
        if (!is_valid_pc_id(*device_id)) {
            return ThumbnailError{"device id not valid"};
        }
        auto& out = t.console_frame;
        // Three bytes precede the id, and 13 are the time, width, height and format (8 + 2 + 2 +
        // 1). A 10-byte id with a 1000-byte picture takes 1026 bytes.
        out.reserve(3 + device_id->size() + 13 + picture.size());
        out.push_back(0x54);
        out.push_back(1);
        // The length has a single byte, so is_valid_pc_id must not admit ids longer than 255
        // bytes.
        out.push_back(static_cast<std::uint8_t>(device_id->size()));
        out.insert(out.end(), device_id->begin(), device_id->end());
        out.insert(out.end(), frame.begin() + 2, frame.end());  // time, width, height, format, picture
    }
    return t;
}

}  // namespace kiv::hub
