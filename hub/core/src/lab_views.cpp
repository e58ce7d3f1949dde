/*
 * Prepares lab state for consoles: sorted device snapshots, the room plan and whether first-time
 * setup is due. Devices are copied under the lock, then sorted and turned into text after it.
 */
#include "kiv/hub/core/lab_views.hpp"

#include <algorithm>
#include <tuple>

#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

void sort_device_views(std::vector<protocol::DeviceView>& views) {
    struct Keyed {
        bool unnamed;
        std::string shown;
        // Points into the caller's vector, which must not be resized until the views are moved
        // out.
        protocol::DeviceView* view;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(views.size());
    for (auto& v : views) {
        keyed.push_back({!v.name.has_value(), lowercase(v.name ? *v.name : v.hostname), &v});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // False sorts before true, so named PCs come first, then lowercase name or hostname, with
        // the id settling ties.
        return std::tie(a.unnamed, a.shown, a.view->id) < std::tie(b.unnamed, b.shown, b.view->id);
    });
    std::vector<protocol::DeviceView> sorted;
    sorted.reserve(views.size());
    // Moving is delayed until sorting ends because the comparison reads the id through the
    // pointer.
    for (const auto& k : keyed) sorted.push_back(std::move(*k.view));
    views = std::move(sorted);
}

protocol::ConsoleEvent device_snapshot(const Hub& hub) {
    protocol::ConsoleEvent::Snapshot snapshot;
    // Only the copy holds the lock: every PC's state report waits for it,
    // and consoles that fall behind ask for snapshots often.
    snapshot.devices = hub.devices.snapshot();
    sort_device_views(snapshot.devices);
    return {std::move(snapshot)};
}

std::string device_snapshot_text(Hub& hub) {
    const auto snapshot = device_snapshot(hub);
    return snapshot_text(hub.devices.texts(), std::get<protocol::ConsoleEvent::Snapshot>(snapshot.value).devices);
}

protocol::ConsoleEvent room_event(const Hub& hub) {
    return hub.room.read([](const protocol::Room& room) { return protocol::ConsoleEvent{protocol::ConsoleEvent::Room{room}}; });
}

bool needs_setup(Hub& hub) {
    auto lock = lock_store(*hub.store);
    auto stmt = lock->prepare("SELECT COUNT(*) FROM users");
    // Database errors answer false, so setup is reported only after a successful count of zero
    // users.
    if (!stmt) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    return stmt->column_int(0) == 0;
}

}  // namespace kiv::hub
