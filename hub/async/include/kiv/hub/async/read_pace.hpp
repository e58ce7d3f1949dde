#pragma once

// The pace at which one peer's messages are read: a burst at once, then a
// steady rate. A peer that sends faster waits in its own socket, so a
// flooding PC or console takes no more of the hub's processor than that
// rate allows, and everything it sent is still handled, in order.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kiv::hub {

struct ReadPaceRate {
    unsigned per_second = 200;
    unsigned burst = 1000;
};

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

// Counts one message and waits as long as the pace asks.
boost::asio::awaitable<void> keep_read_pace(ReadPace& pace);

}  // namespace kiv::hub
