/*
 * Builds binary thumbnail frames and supplies the pictures that go in them. A picture is either
 * loaded from disk, where its leading bytes and not its file name decide the format, or generated
 * as filler of a wanted size. make_thumbnail_frame then puts a fixed header before the picture
 * bytes.
 */
#include "kiv/sim_agent/thumbnail_frame.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace kiv::sim_agent {

namespace {

constexpr std::array<std::uint8_t, 3> jpeg_signature{0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 8> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The length is compared first, so a short input gives false and is never read past its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
}

// Writes the lowest bytes of value, highest first: 640 in 2 bytes becomes 0x02, 0x80.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// Layout: tag at 0, version at 1, time at 2, width at 10, height at 12, format at 14, picture from
// 15 on.
std::vector<std::uint8_t> make_thumbnail_frame(std::uint64_t taken_at, ThumbSize size, const Picture& picture) {
    std::vector<std::uint8_t> frame;
    frame.reserve(thumbnail_header_size + picture.bytes.size());
    frame.push_back(thumbnail_tag);
    frame.push_back(thumbnail_version);
    put_be(frame, taken_at, 8);
    put_be(frame, size.width, 2);
    put_be(frame, size.height, 2);
    frame.push_back(static_cast<std::uint8_t>(picture.format));
    frame.insert(frame.end(), picture.bytes.begin(), picture.bytes.end());
    return frame;
}

std::optional<PictureFormat> picture_format_of(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 4> riff{'R', 'I', 'F', 'F'};
    static constexpr std::array<std::uint8_t, 4> webp{'W', 'E', 'B', 'P'};
    if (starts_with(bytes, jpeg_signature)) return PictureFormat::jpeg;
    if (starts_with(bytes, png_signature)) return PictureFormat::png;
    // RIFF also holds other kinds of file, so the name at offset 8 must match too. Bytes 4 to 7
    // are the length and are skipped.
    if (starts_with(bytes, riff) && starts_with(bytes, webp, 8)) return PictureFormat::webp;
    return std::nullopt;
}

kiv::Result<Picture> load_picture(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kiv::fail("could not read the picture " + path.string());
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // The last read usually comes up short and fails, but gcount still tells how many bytes
    // arrived, so the tail is kept.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        // Checked per chunk, so an oversized file is given up at most one chunk past the limit.
        if (bytes.size() > max_picture_size) return kiv::fail("the picture is larger than 262144 bytes");
    }
    if (in.bad()) return kiv::fail("could not read the picture " + path.string());
    if (bytes.empty()) return kiv::fail("the picture file is empty");
    auto format = picture_format_of(bytes);
    if (!format) return kiv::fail("the picture is not a JPEG, PNG or WebP file");
    return Picture{*format, std::move(bytes)};
}

// Gives a recognisable header followed by a pattern, not a decodable image. A size below the
// header length still yields the whole header: PNG with size 5 gives 8 bytes.
Picture filler_picture(PictureFormat format, std::size_t size) {
    Picture picture{format, {}};
    auto& bytes = picture.bytes;
    switch (format) {
        case PictureFormat::jpeg: bytes.assign(jpeg_signature.begin(), jpeg_signature.end()); break;
        case PictureFormat::png: bytes.assign(png_signature.begin(), png_signature.end()); break;
        case PictureFormat::webp: {
            // RIFF counts what follows its first 8 bytes, lowest byte first: size 1000 gives 992,
            // written E0 03 00 00. The guard keeps a small size from wrapping around.
            const std::uint32_t riff_size = static_cast<std::uint32_t>(size >= 8 ? size - 8 : 0);
            bytes = {'R', 'I', 'F', 'F'};
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(riff_size >> shift));
            bytes.insert(bytes.end(), {'W', 'E', 'B', 'P'});
            break;
        }
    }
    // The cast keeps the low byte, so index 12 gives 372 and then 116.
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 31));
    return picture;
}

ThumbSize thumb_size_for_width(std::uint16_t width) {
    const std::uint16_t w = std::clamp<std::uint16_t>(width, 1, 1920);
    // Width 320 gives height 200. Width 1 would give 0 by integer division, so the lower bound
    // lifts it to 1.
    const std::uint16_t h = static_cast<std::uint16_t>(std::clamp(w * 10 / 16, 1, 1920));
    return ThumbSize{w, h};
}

}  // namespace kiv::sim_agent
