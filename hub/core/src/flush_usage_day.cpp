/*
 * Saves the day's usage and resets its save counter within one write access.
 */
#include <mutex>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/usage.hpp"

namespace kiv::hub {

void flush_usage_day(Hub& hub) {
    hub.usage.write([&](UsageDay& usage) {
        save_usage_day(hub, usage);
        usage.save_counter = 0;
    });
}

}  // namespace kiv::hub
