#include "kiv/hub/background_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace {

// Their bodies come with the background tasks; until then each one holds
// its hub reference and waits to be aborted.
boost::asio::awaitable<void> wait_until_aborted() {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> housekeeping(std::shared_ptr<Hub> hub) { co_await wait_until_aborted(); }

boost::asio::awaitable<void> liveness_sweep(std::chrono::nanoseconds, std::shared_ptr<Hub> hub) {
    co_await wait_until_aborted();
}

boost::asio::awaitable<void> usage_tick(std::shared_ptr<Hub> hub) { co_await wait_until_aborted(); }

// Weak: the usage module's own definition, once linked, takes its place.
__attribute__((weak)) void flush_usage_day(Hub&) {}

}  // namespace kiv::hub
