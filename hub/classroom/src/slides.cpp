#include "kiv/hub/classroom/slides.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <memory>
#include <mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/presenting.hpp"

namespace kiv::hub {

namespace {

const kiv::log::Logger& slides_log() {
    static const kiv::log::Logger logger{"kiv_hub"};
    return logger;
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

SlideCheck refused(std::string text) { return SlideCheck{std::nullopt, std::move(text)}; }

}  // namespace

SlideCheck check_slide_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < slide_frame_min) return refused("slide frame too short");
    if (frame[0] != slide_frame_kind) return refused("not a slide frame");
    if (frame[1] != 1) return refused("slide frame version " + std::to_string(frame[1]) + " not understood");
    SlideHeader header{read_u32(frame, 2), read_u16(frame, 6), read_u16(frame, 8)};
    if (header.width < 1 || header.width > slide_side_max || header.height < 1 || header.height > slide_side_max) {
        return refused("slide of " + std::to_string(header.width) + "\u00d7" + std::to_string(header.height) +
                       " is not allowed");
    }
    if (frame.size() > slide_frame_max) {
        return refused("slide of " + std::to_string(frame.size() - slide_header_size) + " bytes is too large");
    }
    if (frame[10] != 0xFF || frame[11] != 0xD8) return refused("slide is not a JPEG");
    return SlideCheck{header, std::nullopt};
}

void receive_slide(Hub& hub, std::uint64_t console_id, std::span<const std::uint8_t> frame) {
    auto check = check_slide_frame(frame);
    if (!check.header) {
        // The reason holds only this file's texts and numbers, never frame bytes.
        slides_log().warn("bad picture of the teacher's screen dropped: " + *check.error, {{"console", console_id}});
        return;
    }
    const auto now = hub.now_ms();
    classroom_state(hub).presentation.write([&](std::optional<Presentation>& current) {
        if (!current || current->console_id != console_id) {
            slides_log().debug("a picture from a console that is not presenting dropped", {{"console", console_id}});
            return;
        }
        auto& presentation = *current;
        // A clock that went back counts as no time at all.
        const auto elapsed = age_ms(now, presentation.slide_at);
        if (presentation.slide_at != 0 && elapsed < slide_gap_ms) return;
        presentation.slide_at = now;
        presentation.slide_sequence = check.header->sequence;
        // The one copy out of the socket's buffer; from here the PCs share it.
        presentation.slide = std::make_shared<const Bytes>(frame.begin(), frame.end());
        send_to_all_agents(hub, current);
    });
}

}  // namespace kiv::hub
