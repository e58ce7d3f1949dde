#include "kiv/hub/classroom/pc_pictures.hpp"

#include <shared_mutex>

namespace kiv::hub {

std::vector<PcPicture> latest_pictures_for(const Hub& hub, const std::vector<std::string>& ids) {
    std::vector<PcPicture> pictures;
    if (ids.empty()) return pictures;
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& id : ids) {
            auto it = devices.find(id);
            if (it != devices.end() && it->second.picture) pictures.push_back(*it->second.picture);
        }
    });
    return pictures;
}

void queue_picture(const std::shared_ptr<BoundedQueue<PcPicture>>& queue, PcPicture picture) {
    if (queue) (void)queue->try_send(std::move(picture));
}

}  // namespace kiv::hub
