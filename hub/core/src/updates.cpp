/*
 * Copies the hub's shared update pointer under its lock, so callers can keep the update unlocked.
 */
#include "kiv/hub/updates.hpp"

#include "kiv/hub/hub.hpp"

namespace kiv::hub {

std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub) {
    std::lock_guard lock(hub.update_lock);
    return hub.update;
}

}  // namespace kiv::hub
