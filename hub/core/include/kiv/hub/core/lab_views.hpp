#pragma once

// Consistent copies of the lab's live state in the shapes consoles receive;
// each is taken under its own lock and the lock is let go before sending.

#include <string>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/device_view.hpp"

namespace kiv::hub {

// Named PCs first, then the lowercased shown name byte by byte, then id.
void sort_device_views(std::vector<protocol::DeviceView>& views);

protocol::ConsoleEvent device_snapshot(const Hub& hub);
// The same snapshot as its text, written with the views' kept texts.
std::string device_snapshot_text(Hub& hub);
protocol::ConsoleEvent room_event(const Hub& hub);
// True only when the store reads and holds no account.
bool needs_setup(Hub& hub);

}  // namespace kiv::hub
