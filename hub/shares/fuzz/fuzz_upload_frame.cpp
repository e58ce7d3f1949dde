// Upload frames arrive from consoles as raw bytes: a frame is split into its
// parts or refused with its reason, never a crash, and an accepted frame's
// data is exactly the bytes after the 20-byte header.
//
// Input: three bytes of filler length (low 20 bits), then the frame's first
// bytes (grown_frame.hpp), so a frame past the quarter-megabyte limit comes
// from an input of a few dozen bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "grown_frame.hpp"
#include "kiv/hub/shares/upload_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
    if (input_size < 3) return 0;
    const auto bytes = kiv::hub::testing::grown_frame(input, input_size, 0xFFFFF);
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();

    auto result = kiv::hub::parse_upload_frame(std::span<const std::uint8_t>(data, size));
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
