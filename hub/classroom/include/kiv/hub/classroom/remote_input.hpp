#pragma once

// Remote input for the PC under this console's Take Control.

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/input_event.hpp"

namespace kiv::hub {

// Never answered: a bad batch gets a debug line, a batch for a PC this
// console does not control or a full queue drops it silently.
void handle_input(Hub& hub, std::uint64_t console_id, const std::string& device,
                  const std::vector<protocol::InputEvent>& events);

}  // namespace kiv::hub
