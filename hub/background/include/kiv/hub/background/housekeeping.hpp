#pragma once

// The housekeeping task: every HubConfig.housekeeping_every it marks silent
// PCs offline, tends the shares, ends a class that has run 4 hours and prunes
// the audit trail every 6 hours.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/background/tick_source.hpp"

namespace kiv::hub {

inline constexpr std::uint64_t prune_every_ms = 21'600'000;

// What a tick keeps between runs: when the audit trail was last pruned.
struct HousekeepingState {
    std::uint64_t last_prune = 0;
};

// One tick, reading the hub's clock at each step: silent PCs, shares, the
// class, pruning.
void housekeeping_tick(Hub& hub, HousekeepingState& state);

// Runs until aborted; the first tick at once, missed ticks back to back.
boost::asio::awaitable<void> housekeeping(std::shared_ptr<Hub> hub, std::shared_ptr<TickSource> ticks);

}  // namespace kiv::hub
