/*
 * Guards the device map with a holder that runs callbacks under read or write access. Results
 * leave as copies, so callers never hold references into the map after the lock is gone.
 */
#include "kiv/hub/core/device_registry.hpp"

namespace kiv::hub {

// Returns the record displaced under the same id, or nullopt when the id was new.
std::optional<DeviceRecord> DeviceRegistry::put(DeviceRecord record) {
    return devices_.write([&](DeviceMap& devices) { return put_device(devices, std::move(record)); });
}

std::vector<protocol::DeviceView> DeviceRegistry::snapshot() const {
    return devices_.read([](const DeviceMap& devices) {
        std::vector<protocol::DeviceView> views;
        views.reserve(devices.size());
        for (const auto& [id, record] : devices) views.push_back(record.view);
        return views;
    });
}

std::optional<protocol::DeviceView> DeviceRegistry::view_of(const std::string& id) const {
    return devices_.read([&](const DeviceMap& devices) -> std::optional<protocol::DeviceView> {
        auto it = devices.find(id);
        if (it == devices.end()) return std::nullopt;
        return it->second.view;
    });
}

bool DeviceRegistry::contains(const std::string& id) const {
    return devices_.read([&](const DeviceMap& devices) { return devices.contains(id); });
}

}  // namespace kiv::hub
