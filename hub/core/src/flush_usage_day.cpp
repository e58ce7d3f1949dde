#include <mutex>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/usage.hpp"

namespace kiv::hub {

void flush_usage_day(Hub& hub) {
    std::lock_guard lock(hub.usage_lock);
    save_usage_day(hub, hub.usage);
    hub.usage.save_counter = 0;
}

}  // namespace kiv::hub
