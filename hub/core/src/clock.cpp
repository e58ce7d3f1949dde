/*
 * Reads the wall clock as unsigned milliseconds since the epoch and hands out one process-wide
 * shared clock object.
 */
#include "kiv/hub/core/clock.hpp"

namespace kiv::hub {

std::uint64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The clamp keeps -1 from wrapping to 18446744073709551615.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace kiv::hub
