#include "kiv/hub/background/background_tasks.hpp"

#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/background/liveness_sweep.hpp"
#include "kiv/hub/background/usage_tick.hpp"

namespace kiv::hub {

// The served hub's tasks run on the steady clock; tests drive the same
// tasks with a scripted tick source.

boost::asio::awaitable<void> housekeeping(std::shared_ptr<Hub> hub) {
    co_await housekeeping(std::move(hub), steady_ticks());
}

boost::asio::awaitable<void> liveness_sweep(std::chrono::nanoseconds every, std::shared_ptr<Hub> hub) {
    co_await liveness_sweep(every, std::move(hub), steady_ticks());
}

boost::asio::awaitable<void> usage_tick(std::shared_ptr<Hub> hub) { co_await usage_tick(std::move(hub), steady_ticks()); }

}  // namespace kiv::hub
