/*
 * Moves a due time on by one interval per message and turns its lead beyond the burst span into a
 * wait.
 */
#include "kiv/hub/async/read_pace.hpp"

#include <algorithm>

namespace kiv::hub {

ReadPace::ReadPace(ReadPaceRate rate)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                std::max(rate.per_second, 1u)),
      burst_span_(interval_ * std::max(rate.burst, 1u)) {}

ReadPace::Clock::duration ReadPace::count(Clock::time_point now) {
    // At 200 per second and a burst of 1000, the 1001st message of one instant is due 5005 ms
    // ahead; less the 5000 ms span, it waits 5 ms.
    paced_until_ = std::max(paced_until_, now) + interval_;
    return std::max(paced_until_ - now - burst_span_, Clock::duration::zero());
}

}  // namespace kiv::hub
