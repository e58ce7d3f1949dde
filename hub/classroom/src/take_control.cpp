#include "kiv/hub/classroom/take_control.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kiv/hub/classroom/room_plan.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace {

// The checks made on the device entry, in their order; the shown name when they pass.
struct PcCheck {
    std::optional<std::string> refused;
    std::string shown_name;
};

PcCheck check_controllable(const Hub& hub, const std::string& device_id) {
    return hub.devices.read([&](const DeviceMap& devices) -> PcCheck {
        auto it = devices.find(device_id);
        if (it == devices.end()) return {std::string(unknown_pc_text), {}};
        const auto& record = it->second;
        if (!record.link) return {std::string(pc_offline_text), {}};
        if (!record.link->features.contains(std::string(control_feature))) {
            return {std::string(control_needs_update_text), {}};
        }
        if (!record.view.can_control) return {std::string(control_unsupported_text), {}};
        return {std::nullopt, record.view.name.value_or(record.view.hostname)};
    });
}

std::optional<std::string> take_control(Hub& hub, std::uint64_t console_id, const std::string& account,
                                        const std::string& actor, const std::string& device_id) {
    auto pc = check_controllable(hub, device_id);
    if (pc.refused) return pc.refused;
    std::optional<std::string> refused;
    bool granted = false;
    recompute_watch_wanted(hub, std::nullopt, [&](Watching& watching) {
        auto watch = watching.consoles.find(console_id);
        const bool shows = watch != watching.consoles.end() && watch->second.live == device_id;
        if (!shows || !console_counts(watching, console_id)) {
            refused = std::string(show_full_screen_first_text);
            return;
        }
        if (auto held = watching.grants.find(device_id); held != watching.grants.end()) {
            // Taking control again of one's own grant changes nothing.
            if (held->second.console_id != console_id) refused = std::string(controlled_by_other_text);
            return;
        }
        watching.grants.emplace(device_id, ControlGrant{console_id, actor, account});
        granted = true;
    });
    if (granted) {
        grant_control(hub, device_id, account);
        append_audit(hub, actor, "take_control", pc.shown_name, 1, 1, std::nullopt);
    }
    return refused;
}

void release_controls(Hub& hub, std::uint64_t console_id) {
    std::vector<PrunedGrant> released;
    recompute_watch_wanted(hub, std::nullopt, [&](Watching& watching) {
        for (auto it = watching.grants.begin(); it != watching.grants.end();) {
            if (it->second.console_id == console_id) {
                released.emplace_back(it->first, std::move(it->second));
                it = watching.grants.erase(it);
            } else {
                ++it;
            }
        }
    });
    for (const auto& [device_id, grant] : released) end_control(hub, device_id, grant);
}

}  // namespace

std::optional<std::string> handle_control(Hub& hub, std::uint64_t console_id, const std::string& account,
                                          const std::string& actor, const std::optional<std::string>& device) {
    if (device) return take_control(hub, console_id, account, actor, *device);
    release_controls(hub, console_id);
    return std::nullopt;
}

void grant_control(Hub& hub, const std::string& device_id, const std::string& by) {
    auto view = hub.devices.update(device_id, [&](DeviceRecord& record) {
        record.view.controlled_by = by;
        return record.view;
    });
    if (!view) return;
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(*view)}});
}

}  // namespace kiv::hub
