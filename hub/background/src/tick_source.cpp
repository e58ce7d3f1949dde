/*
 * Supplies the real clock and the arithmetic that plans ticks. An Interval never waits by itself:
 * its owner waits until due(), then calls ticked() once with the current time to move on.
 */
#include "kiv/hub/background/tick_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace {

class SteadyTicks final : public TickSource {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> wait_until(time_point at) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<TickSource> steady_ticks() { return std::make_shared<SteadyTicks>(); }

Interval::Interval(time_point start, std::chrono::nanoseconds period, std::chrono::nanoseconds first_delay,
                   MissedTicks missed)
    : start_(start + first_delay),
      // A zero period would spin; one nanosecond is the shortest that moves.
      period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      missed_(missed),
      next_(start_) {}

// Say ticks start at 0 with a period of 10 and the one due at 10 is taken at 35. Burst plans 20,
// already past, so it follows at once; delay plans 45; skip finds 3 whole periods gone and plans
// 40, back on the grid.
void Interval::ticked(time_point now) {
    switch (missed_) {
        case MissedTicks::burst:
            next_ += period_;
            break;
        case MissedTicks::delay:
            next_ = (now > next_ ? now : next_) + period_;
            break;
        case MissedTicks::skip:
            next_ += period_;
            if (next_ <= now) {
                const auto passed = (now - start_) / period_;
                next_ = start_ + (passed + 1) * period_;
            }
            break;
    }
}

}  // namespace kiv::hub
