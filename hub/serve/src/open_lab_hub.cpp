#include "kiv/hub/serve/open_lab_hub.hpp"

#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

Result<std::shared_ptr<Hub>> open_lab_hub(HubConfig config, std::shared_ptr<BlockingPool> blocking) {
    auto opened = open_hub(std::move(config), std::move(blocking));
    if (!opened) return opened;
    Hub& hub = **opened;
    open_updates(hub);
    prune_audit(hub);
    count_hub_start(hub);
    return opened;
}

}  // namespace kiv::hub
