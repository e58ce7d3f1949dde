#include "kiv/hub/classroom/remote_input.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/input_batch.hpp"

namespace kiv::hub {

namespace {

const log::Logger& input_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

void handle_input(Hub& hub, std::uint64_t console_id, const std::string& device,
                  const std::vector<protocol::InputEvent>& events) {
    if (!input_batch_fits(events)) {
        input_log().debug("bad input dropped", {{"console", console_id}});
        return;
    }
    const bool granted = classroom_state(hub).watching.read([&](const Watching& watching) {
        auto grant = watching.grants.find(device);
        return grant != watching.grants.end() && grant->second.console_id == console_id;
    });
    if (!granted) return;
    hub.devices.read([&](const DeviceMap& devices) {
        auto it = devices.find(device);
        if (it == devices.end() || !it->second.link) return;
        // Never waits: a slow PC loses input rather than holding up the console.
        (void)it->second.link->try_send(protocol::HubMessage{protocol::HubMessage::Input{events}});
    });
}

}  // namespace kiv::hub
