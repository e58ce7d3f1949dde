#include "kiv/hub/async/read_pace.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace asio = boost::asio;

ReadPace::ReadPace(ReadPaceRate rate)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                std::max(rate.per_second, 1u)),
      burst_span_(interval_ * std::max(rate.burst, 1u)) {}

ReadPace::Clock::duration ReadPace::count(Clock::time_point now) {
    paced_until_ = std::max(paced_until_, now) + interval_;
    return std::max(paced_until_ - now - burst_span_, Clock::duration::zero());
}

asio::awaitable<void> keep_read_pace(ReadPace& pace) {
    const auto wait = pace.count(ReadPace::Clock::now());
    if (wait <= ReadPace::Clock::duration::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kiv::hub
