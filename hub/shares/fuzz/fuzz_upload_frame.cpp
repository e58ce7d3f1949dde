// Upload frames arrive from consoles as raw bytes: a frame is split into its
// parts or refused with its reason, never a crash, and an accepted frame's
// data is exactly the bytes after the 20-byte header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "kiv/hub/upload_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    auto result = kiv::hub::parse_upload_frame(frame);
    if (auto* piece = std::get_if<kiv::hub::UploadFrame>(&result)) {
        if (size < kiv::hub::upload_header_size || data[1] != 1) std::abort();
        if (piece->data.size() != size - kiv::hub::upload_header_size) std::abort();
        if (piece->data.size() > kiv::hub::upload_piece_max) std::abort();
        if (piece->data.data() != data + kiv::hub::upload_header_size) std::abort();
        if (piece->file_index != ((data[18] << 8) | data[19])) std::abort();
    } else if (std::get<std::string>(result).empty()) {
        std::abort();
    }
    return 0;
}
