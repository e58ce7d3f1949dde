#include "kiv/hub/consoles/forget_console.hpp"

#include "kiv/hub/classroom/presenting_requests.hpp"
#include "kiv/hub/shares/shares_requests.hpp"
#include "kiv/hub/classroom/watching_requests.hpp"

namespace kiv::hub {

// One step after the other, each under its own short lock hold, in the
// hub's lock order.
void forget_console(Hub& hub, std::uint64_t console_id) {
    release_console_views(hub, console_id);
    end_console_presentation(hub, console_id);
    abandon_console_uploads(hub, console_id);
}

}  // namespace kiv::hub
