#include "kiv/hub/classroom/presenting.hpp"

// What the PCs are shown of a presentation, apart from the requests, so that
// the slide checker's fuzz target builds without them.

namespace kiv::hub {

std::optional<PresentationForPc> presentation_for_pc(const std::optional<Presentation>& presentation,
                                                     const std::string& device_id) {
    if (!presentation) return std::nullopt;
    if (!presentation->targets.empty() && !presentation->targets.contains(device_id)) return std::nullopt;
    return PresentationForPc{presentation->mode, presentation->slide};
}

void send_to_all_agents(Hub& hub, const std::optional<Presentation>& presentation) {
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            if (!record.link || !record.link->presentation) continue;
            record.link->presentation->send(presentation_for_pc(presentation, id));
        }
    });
}

}  // namespace kiv::hub
