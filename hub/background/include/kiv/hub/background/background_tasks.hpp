/*
 * Declares the hub's three long-running tasks as coroutines; calling one runs nothing until the
 * result is awaited or spawned.
 */
#pragma once

// The hub's background tasks.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

boost::asio::awaitable<void> housekeeping(std::shared_ptr<Hub> hub);
boost::asio::awaitable<void> liveness_sweep(std::chrono::nanoseconds every, std::shared_ptr<Hub> hub);
boost::asio::awaitable<void> usage_tick(std::shared_ptr<Hub> hub);

}  // namespace kiv::hub
