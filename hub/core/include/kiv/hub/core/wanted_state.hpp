#pragma once

// What the lab wants of each PC beyond one command: locked (with which
// message, blanked or not), internet off and which websites are blocked.
// Kept per device id under "locks lock" and "web lock" and saved as the
// settings `locks` and `web`.

#include <optional>
#include <string>
#include <vector>

#include "kiv/hub/core/settings.hpp"

namespace kiv::hub {

class Hub;

void want_locked(LockMap& locks, const std::string& device_id, LockWanted wanted);

// Removes the entries of the ids (none: every entry) and saves the setting
// when the number of entries changed.
void forget_locks(Hub& hub, const std::optional<std::vector<std::string>>& device_ids);

// Writes the whole map as the setting `locks`; called with "locks lock" held.
void save_locks(Hub& hub, const LockMap& locks);

std::string web_rules_json(const WebMap& web);

std::optional<LockWanted> wanted_lock_for(Hub& hub, const std::string& device_id);
std::optional<WebWanted> wanted_web_for(Hub& hub, const std::string& device_id);

}  // namespace kiv::hub
