#include "kiv/hub/classroom/live_view.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/classroom/pc_pictures.hpp"
#include "kiv/hub/classroom/room_plan.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

LiveViewOutcome handle_live_view(Hub& hub, std::uint64_t console_id, bool is_admin,
                                 const std::optional<std::string>& device) {
    std::optional<std::string> shown_name;
    if (device) {
        if (!is_valid_pc_id(*device)) return {std::string(unknown_pc_text), std::nullopt};
        const auto view = hub.devices.view_of(*device);
        if (!view) return {std::string(unknown_pc_text), std::nullopt};
        shown_name = view->name.value_or(view->hostname);
    }
    // Whether to go on; else the answer.
    auto answered = classroom_state(hub).watching.read([&](const Watching& watching) -> std::optional<LiveViewOutcome> {
        if (device && !is_admin && !watching.class_running) {
            return LiveViewOutcome{std::string(start_class_to_view_text), std::nullopt};
        }
        std::optional<std::string> current;
        if (auto it = watching.consoles.find(console_id); it != watching.consoles.end()) current = it->second.live;
        // The PC already shown, or none while none is shown: nothing to do.
        if (current == device) return LiveViewOutcome{};
        return std::nullopt;
    });
    if (answered) return std::move(*answered);
    recompute_watch_wanted(hub, console_id, [&](Watching& watching) {
        note_admin_console(watching, console_id, is_admin);
        if (device) {
            watching.consoles[console_id].live = *device;
        } else if (auto it = watching.consoles.find(console_id); it != watching.consoles.end()) {
            it->second.live.reset();
        }
    });
    return {std::nullopt, std::move(shown_name)};
}

std::vector<PcPicture> live_view_reply(const Hub& hub, const std::optional<std::string>& device) {
    if (!device) return {};
    return latest_pictures_for(hub, {*device});
}

}  // namespace kiv::hub
