#include "kiv/hub/serve/open_lab_hub.hpp"

#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

Result<std::shared_ptr<Hub>> open_lab_hub(HubConfig config, std::shared_ptr<BlockingPool> blocking) {
    auto opened = open_hub(std::move(config), std::move(blocking));
    if (!opened) return opened;
    Hub& hub = **opened;
    // The saved class first; one that ran 4 hours or more ends last, so its
    // log line and audit entry follow the other steps'.
    auto stale_class = restore_class(hub);
    if (!stale_class) return fail(stale_class.error());
    open_updates(hub);
    prune_audit(hub);
    count_hub_start(hub);
    if (*stale_class) end_stale_class(hub, **stale_class);
    return opened;
}

}  // namespace kiv::hub
