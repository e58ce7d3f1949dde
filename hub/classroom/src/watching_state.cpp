#include "kiv/hub/classroom/watching_state.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/checks.hpp"

namespace kiv::hub {

namespace {

const log::Logger& watching_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

bool shows_full_size(const Watching& watching, std::uint64_t console_id, const std::string& device_id) {
    auto it = watching.consoles.find(console_id);
    return it != watching.consoles.end() && it->second.live == device_id;
}

// The counting rule for a console that has an entry.
bool counts(const Watching& watching, const ConsoleWatch& watch) { return watching.class_running || watch.admin; }

}  // namespace

bool console_counts(const Watching& watching, std::uint64_t console_id) {
    if (watching.class_running) return true;
    auto it = watching.consoles.find(console_id);
    return it != watching.consoles.end() && counts(watching, it->second);
}

std::optional<WatchWanted> watch_wanted_for(const HubConfig& config, const Watching& watching,
                                            const std::string& device_id) {
    bool live = false, watched = false;
    for (const auto& [console_id, watch] : watching.consoles) {
        if (!counts(watching, watch)) continue;
        if (watch.live == device_id) live = true;
        if (watch.watched.contains(device_id)) watched = true;
    }
    if (live) {
        bool control = false;
        if (auto grant = watching.grants.find(device_id); grant != watching.grants.end()) {
            control = shows_full_size(watching, grant->second.console_id, device_id) &&
                      console_counts(watching, grant->second.console_id);
        }
        return WatchWanted{{config.live_every_ms, config.live_width}, true, control};
    }
    if (watched) return WatchWanted{{config.thumb_every_ms, config.thumb_width}, false, false};
    return std::nullopt;
}

std::optional<WatchWanted> watch_wanted_for(const Hub& hub, const Watching& watching, const std::string& device_id) {
    return watch_wanted_for(hub.config, watching, device_id);
}

bool console_sees_pc(const Watching& watching, std::uint64_t console_id, const std::string& device_id) {
    auto it = watching.consoles.find(console_id);
    if (it == watching.consoles.end() || !counts(watching, it->second)) return false;
    return it->second.watched.contains(device_id) || it->second.live == device_id;
}

std::set<std::string> pcs_seen_by(const Watching& watching, std::uint64_t console_id) {
    std::set<std::string> seen;
    auto it = watching.consoles.find(console_id);
    if (it == watching.consoles.end() || !counts(watching, it->second)) return seen;
    seen = it->second.watched;
    if (it->second.live) seen.insert(*it->second.live);
    return seen;
}

std::optional<WatchWanted> watch_wanted_now(Hub& hub, const std::string& device_id) {
    return classroom_state(hub).watching.read(
        [&](const Watching& watching) { return watch_wanted_for(hub.config, watching, device_id); });
}

bool console_sees_pc_now(Hub& hub, std::uint64_t console_id, const std::string& device_id) {
    return classroom_state(hub).watching.read(
        [&](const Watching& watching) { return console_sees_pc(watching, console_id, device_id); });
}

std::vector<PrunedGrant> prune_controls(Watching& watching) {
    std::vector<PrunedGrant> removed;
    for (auto it = watching.grants.begin(); it != watching.grants.end();) {
        const auto console_id = it->second.console_id;
        if (shows_full_size(watching, console_id, it->first) && console_counts(watching, console_id)) {
            ++it;
        } else {
            removed.emplace_back(it->first, std::move(it->second));
            it = watching.grants.erase(it);
        }
    }
    return removed;
}

std::set<std::string> pcs_in_watching(const Watching& watching) {
    std::set<std::string> ids;
    for (const auto& [console_id, watch] : watching.consoles) {
        ids.insert(watch.watched.begin(), watch.watched.end());
        if (watch.live) ids.insert(*watch.live);
    }
    for (const auto& [device_id, grant] : watching.grants) ids.insert(device_id);
    return ids;
}

std::optional<WatchChange> notify_watch_changes(const Hub& hub, const Watching& before, const Watching& after,
                                                const std::string& device_id) {
    auto was = watch_wanted_for(hub, before, device_id);
    auto now = watch_wanted_for(hub, after, device_id);
    if (was == now) return std::nullopt;
    return WatchChange{device_id, std::move(now)};
}

void note_admin_console(Watching& watching, std::uint64_t console_id, bool is_admin) {
    if (is_admin) {
        watching.consoles[console_id].admin = true;
    } else if (auto it = watching.consoles.find(console_id); it != watching.consoles.end()) {
        it->second.admin = false;
    }
}

void set_watch_wanted(WatchSender<std::optional<WatchWanted>>& cell, std::optional<WatchWanted> value) {
    cell.send(std::move(value));
}

std::vector<std::string> recompute_watch_wanted(Hub& hub, std::optional<std::uint64_t> console_id,
                                                const WatchingEdit& change) {
    std::vector<WatchChange> changed;
    std::vector<PrunedGrant> pruned;
    std::vector<std::string> newly_seen;
    classroom_state(hub).watching.write([&](Watching& watching) {
        const Watching before = watching;
        change(watching);
        // A console left with nothing recorded needs no entry.
        for (auto it = watching.consoles.begin(); it != watching.consoles.end();) {
            const auto& watch = it->second;
            if (!watch.admin && watch.watched.empty() && !watch.live) {
                it = watching.consoles.erase(it);
            } else {
                ++it;
            }
        }
        pruned = prune_controls(watching);
        auto candidates = pcs_in_watching(before);
        candidates.merge(pcs_in_watching(watching));
        for (const auto& device_id : candidates) {
            if (auto c = notify_watch_changes(hub, before, watching, device_id)) changed.push_back(std::move(*c));
        }
        if (console_id) {
            const auto was_seen = pcs_seen_by(before, *console_id);
            for (const auto& device_id : pcs_seen_by(watching, *console_id)) {
                if (!was_seen.contains(device_id)) newly_seen.push_back(device_id);
            }
        }
    });
    if (!changed.empty()) {
        hub.devices.write([&](DeviceMap& devices) {
            for (auto& c : changed) {
                auto it = devices.find(c.device_id);
                if (it == devices.end()) continue;
                auto& record = it->second;
                if (!c.wanted) record.picture.reset();
                // The first picture under the new settings passes the rate check.
                record.picture_at = 0;
                if (record.link && record.link->watch) set_watch_wanted(*record.link->watch, c.wanted);
            }
        });
        watching_log().debug("thumbnail watching changed", {{"changed", static_cast<std::uint64_t>(changed.size())}});
    }
    for (const auto& [device_id, grant] : pruned) end_control(hub, device_id, grant);
    return newly_seen;
}

void end_control(Hub& hub, const std::string& device_id, const ControlGrant& grant) {
    std::optional<protocol::DeviceView> view;
    hub.devices.update(device_id, [&](DeviceRecord& record) {
        auto& shown = record.view.controlled_by;
        // A later grant's name is left alone.
        if (shown == grant.by) shown.reset();
        view = record.view;
    });
    if (view) broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(*view)}});
    append_audit(hub, grant.actor, "release_control", describe_targets(hub, {device_id}, device_id), 1, 1,
                 std::nullopt);
}

void set_class_running(Hub& hub, bool running) {
    recompute_watch_wanted(hub, std::nullopt, [running](Watching& watching) {
        watching.class_running = running;
        if (running) watching.audited.clear();
    });
}

}  // namespace kiv::hub
