#include "kiv/hub/usage.hpp"

#include "kiv/hub/hub.hpp"

namespace kiv::hub {

void count_usage_event(Hub& hub, UsageEvent event) {
    (void)hub;
    (void)event;
}

}  // namespace kiv::hub
