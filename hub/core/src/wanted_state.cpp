/*
 * Keeps which PCs should be locked and which web rules they should get, in maps by device id
 * inside the hub. Lookups return copies, so no caller holds a reference into a map once the read
 * callback has ended. The locks are also written to the store, as one setting holding the whole
 * map.
 */
#include "kiv/hub/core/wanted_state.hpp"

#include <mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

namespace {

const log::Logger& wanted_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

// Changes only the map it is given, replacing an earlier entry for the device; saving is left to
// the caller.
void want_locked(LockMap& locks, const std::string& device_id, LockWanted wanted) {
    locks.insert_or_assign(device_id, std::move(wanted));
}

// A failed save is only logged, so the map in memory can be ahead of the store.
void save_locks(Hub& hub, const LockMap& locks) {
    if (auto saved = put_setting(*hub.store, "locks", write_locks(locks)); !saved) {
        wanted_log().warn("could not save which PCs are locked: " + saved.error().full_text());
    }
}

// No list means every PC, while an empty list forgets none. The save runs inside the write
// callback, on the map just changed, and is skipped when the size shows that nothing was erased.
void forget_locks(Hub& hub, const std::optional<std::vector<std::string>>& device_ids) {
    hub.locks.write([&](LockMap& locks) {
        const auto before = locks.size();
        if (device_ids) {
            for (const auto& id : *device_ids) locks.erase(id);
        } else {
            locks.clear();
        }
        if (locks.size() != before) save_locks(hub, locks);
    });
}

std::string web_rules_json(const WebMap& web) { return write_web(web); }

std::optional<LockWanted> wanted_lock_for(Hub& hub, const std::string& device_id) {
    return hub.locks.read([&](const LockMap& locks) -> std::optional<LockWanted> {
        auto it = locks.find(device_id);
        if (it == locks.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<WebWanted> wanted_web_for(Hub& hub, const std::string& device_id) {
    return hub.web.read([&](const WebMap& web) -> std::optional<WebWanted> {
        auto it = web.find(device_id);
        if (it == web.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace kiv::hub
