/*
 * Frames a run of messages in two passes: the first adds up the room the block needs, the second
 * writes headers and small payloads into it and ends a piece before each large payload. The
 * buffers come out in sending order.
 */
#include "frame_run.hpp"

#include <span>
#include <string>

namespace kiv::hub {

namespace {

// Messages up to this size are copied into the block; larger ones are sent
// from where they lie.
constexpr std::size_t copy_limit = 16 * 1024;

// The first byte is 0x81 for text and 0x82 for binary. Lengths are big-endian: 125 fits the second
// byte, 300 becomes 126, 0x01, 0x2C, and 65536 becomes 127 and eight bytes.
void append_header(std::vector<std::uint8_t>& out, bool text, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (text ? 0x1 : 0x2)));
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size & 0xFF));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::span<const std::uint8_t> payload_of(const OutFrame& frame) {
    if (const auto* text = std::get_if<std::string>(&frame)) return bytes_of(*text);
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&frame)) return bytes_of(**shared);
    const auto& bytes = *std::get<1>(frame);
    return {bytes.data(), bytes.size()};
}

bool is_text(const OutFrame& frame) { return !std::holds_alternative<std::shared_ptr<const std::vector<std::uint8_t>>>(frame); }

}  // namespace

FramedRun frame_run(const std::vector<OutFrame>& frames) {
    FramedRun run;
    std::size_t block_bytes = 0;
    for (const auto& frame : frames) {
        const auto payload = payload_of(frame);
        // 10 is the longest header (1 + 1 + 8 bytes), so the sum is never too small.
        block_bytes += 10 + (payload.size() <= copy_limit ? payload.size() : 0);
    }
    // Reserved whole, so the block never moves and its pieces can be taken
    // as it fills.
    run.block.reserve(block_bytes);
    std::size_t piece_start = 0;
    // Messages of 100, 20000 and 100 bytes give three buffers: 106 bytes (2 + 100 and the large
    // one's 4-byte header), the 20000 in place, then 102.
    auto end_piece = [&] {
        if (run.block.size() > piece_start) {
            run.buffers.emplace_back(run.block.data() + piece_start, run.block.size() - piece_start);
        }
        piece_start = run.block.size();
    };
    for (const auto& frame : frames) {
        const auto payload = payload_of(frame);
        append_header(run.block, is_text(frame), payload.size());
        if (payload.size() <= copy_limit) {
            run.block.insert(run.block.end(), payload.begin(), payload.end());
            continue;
        }
        end_piece();
        run.buffers.emplace_back(payload.data(), payload.size());
    }
    // Adds nothing when the run is empty or ends with a large message.
    end_piece();
    // Moving a vector keeps its storage, so the buffers still point into the block; a copied run's
    // buffers would point into the original's.
    return run;
}

}  // namespace kiv::hub
