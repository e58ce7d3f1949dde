#pragma once

// Interval timing of the background tasks. A task asks its tick source to wait
// until a monotonic instant; the steady source uses a real timer, tests script
// the times. `Interval` holds each task's rule for ticks missed while the
// process was suspended or a tick overran.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kiv::hub {

class TickSource {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TickSource() = default;
    virtual time_point now() const = 0;
    // Returns once `at` has come (at once when it has passed).
    virtual boost::asio::awaitable<void> wait_until(time_point at) = 0;
};

// std::chrono::steady_clock and a steady_timer on the caller's executor.
std::shared_ptr<TickSource> steady_ticks();

enum class MissedTicks {
    burst,  // every missed tick is delivered, back to back
    delay,  // the next tick comes one period after the late one
    skip,   // missed ticks are dropped; the next comes on the start's grid
};

class Interval {
public:
    using time_point = TickSource::time_point;
    Interval(time_point start, std::chrono::nanoseconds period, std::chrono::nanoseconds first_delay,
             MissedTicks missed);

    time_point due() const { return next_; }
    // The tick that was due has been taken at `now`; plans the next one.
    void ticked(time_point now);

private:
    time_point start_;
    std::chrono::nanoseconds period_;
    MissedTicks missed_;
    time_point next_;
};

}  // namespace kiv::hub
