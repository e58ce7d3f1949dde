/*
 * Splits a binary upload frame into share id, file index and data, or returns the reason for
 * refusing it.
 */
#include "kiv/hub/shares/upload_frame.hpp"

#include <algorithm>

namespace kiv::hub {

std::variant<UploadFrame, std::string> parse_upload_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < upload_header_size) return std::string("not an upload frame");
    if (frame[1] != 1) return "upload frame version " + std::to_string(frame[1]) + " not understood";
    if (frame.size() > upload_header_size + upload_piece_max) return std::string("upload piece too large");
    UploadFrame out;
    std::copy_n(frame.begin() + 2, out.share_id.size(), out.share_id.begin());
    // The high byte comes first: bytes 1 and 2 give 258.
    out.file_index = static_cast<std::uint16_t>((frame[18] << 8) | frame[19]);
    // A view into the frame, valid only as long as its bytes.
    out.data = frame.subspan(upload_header_size);
    return out;
}

}  // namespace kiv::hub
