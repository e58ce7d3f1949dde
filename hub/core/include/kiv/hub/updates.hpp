#pragma once

// The signed student-PC update on offer, kept in Hub.update.

#include <memory>

#include "kiv/hub/lab_state.hpp"

namespace kiv::hub {

class Hub;

// Scans the updates folder for the newest signed package and stores it as
// the hub's offer. This build offers nothing yet: the scan of packages,
// manifests and signatures comes with the update delivery.
std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub);

}  // namespace kiv::hub
