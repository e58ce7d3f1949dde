#pragma once

// The live classroom: the running class, each console's watching with the
// Take Control grants, and the presentation. The classroom area's own state,
// kept in the Hub's slot for it; the lab snapshot, the agent session and the
// housekeeping read it through here.

#include <optional>

#include "kiv/hub/classroom/classroom_records.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

struct ClassroomState {
    Guarded<std::optional<ClassState>> running_class{LockRank::class_, "class lock"};
    Guarded<Watching> watching{LockRank::watching, "watching lock"};
    Guarded<std::optional<Presentation>> presentation{LockRank::presentation, "presentation lock"};
};

ClassroomState& classroom_state(Hub& hub);

// The events consoles are sent of the presentation and of the class.
protocol::ConsoleEvent presenting_event(Hub& hub);
protocol::ConsoleEvent class_event(Hub& hub);

}  // namespace kiv::hub
