#pragma once

// Opening the hub as it is served: core's open_hub, then each area's start
// step in a fixed order.

#include <memory>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

// open_hub, then the areas' start steps in this order: the saved class
// restored, the updates folder made and scanned, the audit trail pruned, the
// hub's start counted, and a saved class older than 4 hours ended.
Result<std::shared_ptr<Hub>> open_lab_hub(HubConfig config, std::shared_ptr<BlockingPool> blocking = nullptr);

}  // namespace kiv::hub
