/*
 * Saving and zeroing the counter share one hold of the usage lock, so no count falls between them.
 */
#include <mutex>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

void flush_usage_day(Hub& hub) {
    usage_counters(hub).usage.write([&](UsageDay& usage) {
        save_usage_day(hub, usage);
        usage.save_counter = 0;
    });
}

}  // namespace kiv::hub
