#pragma once

// Per-day usage counters, kept in Hub.usage behind "usage lock".

namespace kiv::hub {

class Hub;

enum class UsageEvent { hub_start, hand_raised };

// Counts one event in today's usage. This build counts nothing yet: the
// day rollover and saving come with the usage minute tick.
void count_usage_event(Hub& hub, UsageEvent event);

}  // namespace kiv::hub
