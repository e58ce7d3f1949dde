#pragma once

// The pace at which one peer's messages are read: a burst at once, then a
// steady rate. A peer that sends faster waits in its own socket, so a
// flooding PC or console takes no more of the hub's processor than that
// rate allows; what it sent is still handled, in order, while it stays.

#include <chrono>
#include <limits>

namespace kiv::hub {

struct ReadPaceRate {
    unsigned per_second = 200;
    unsigned burst = 1000;
};

// A pace that never waits: every message is read as it comes.
inline constexpr ReadPaceRate unpaced{std::numeric_limits<unsigned>::max(), 1};

class ReadPace {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadPace(ReadPaceRate rate);

    // Counts one message read at `now`, and gives how long the reader waits
    // before the next one (zero within the burst).
    Clock::duration count(Clock::time_point now);

private:
    Clock::duration interval_;
    Clock::duration burst_span_;
    // When the messages counted so far would all have been read at the
    // steady rate; never earlier than the last count.
    Clock::time_point paced_until_{};
};

}  // namespace kiv::hub
