#include "kiv/hub/agents/agent_thumbnail.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/thumbnail.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace {

const log::Logger& thumb_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

ThumbnailOutcome take_thumbnail(Hub& hub, const std::string& device_id, std::span<const std::uint8_t> frame) {
    const auto now = hub.now_ms();
    const auto wanted = watch_wanted_now(hub, device_id);
    if (!wanted) return ThumbnailOutcome::unwatched;
    const std::uint32_t every_ms = wanted->thumbnails.every_ms;
    const bool id_fits = is_valid_pc_id(device_id);
    auto parsed = parse_thumbnail_frame(frame, id_fits ? std::optional<std::string_view>(device_id) : std::nullopt);
    if (auto* refused = std::get_if<ThumbnailError>(&parsed)) {
        thumb_log().warn("thumbnail refused: " + refused->text, {{"device", device_id}});
        return ThumbnailOutcome::refused;
    }
    // Ids the hub issues always fit; another one gets no console form.
    if (!id_fits) return ThumbnailOutcome::refused;
    auto* thumbnail = std::get_if<Thumbnail>(&parsed);
    auto console_frame = std::make_shared<const Bytes>(std::move(thumbnail->console_frame));
    const auto kept = hub.devices.update(device_id, [&](DeviceRecord& record) {
        if (age_ms(now, record.picture_at) < every_ms / 2) return false;
        record.picture_at = now;
        record.picture = PcPicture{device_id, console_frame};
        return true;
    });
    if (!kept) return ThumbnailOutcome::no_record;
    if (!*kept) {
        thumb_log().debug("thumbnail faster than asked; dropped", {{"device", device_id}});
        return ThumbnailOutcome::too_fast;
    }
    if (hub.pictures) hub.pictures->send(PcPicture{device_id, std::move(console_frame)});
    return ThumbnailOutcome::accepted;
}

}  // namespace kiv::hub
