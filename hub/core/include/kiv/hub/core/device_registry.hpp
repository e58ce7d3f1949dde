#pragma once

// The lab's PCs: the devices map behind "devices lock", and the texts of
// their views as consoles were last sent them. Every area reads it, so it is
// core's; a record is reached only under the lock.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/core/device_texts.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/protocol/device_view.hpp"

namespace kiv::hub {

// Why a removed PC's download ended, for the log.
inline constexpr std::string_view removed_pc_download_text = "the PC was removed from the lab";

class DeviceRegistry {
public:
    DeviceRegistry() = default;
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // The whole map, for reading; many readers at once.
    template <class F>
        requires GuardedCallback<F, const DeviceMap&>
    decltype(auto) read(F&& fn) const {
        return devices_.read(std::forward<F>(fn));
    }

    // The whole map, for adding, removing or changing PCs.
    template <class F>
        requires GuardedCallback<F, DeviceMap&>
    decltype(auto) write(F&& fn) {
        return devices_.write(std::forward<F>(fn));
    }

    // Changes one PC. Without a result: whether the PC is known; with one:
    // the result, or none when the PC is not known.
    template <class F>
        requires GuardedCallback<F, DeviceRecord&>
    auto update(const std::string& id, F&& fn) {
        using R = std::invoke_result_t<F, DeviceRecord&>;
        return devices_.write([&](DeviceMap& devices) {
            auto it = devices.find(id);
            if constexpr (std::is_void_v<R>) {
                if (it == devices.end()) return false;
                std::invoke(fn, it->second);
                return true;
            } else {
                if (it == devices.end()) return std::optional<R>{};
                return std::optional<R>{std::invoke(fn, it->second)};
            }
        });
    }

    // Inserts the entry under its id; the entry it replaced, if any.
    std::optional<DeviceRecord> put(DeviceRecord record);

    // Every PC's view, in the map's order.
    std::vector<protocol::DeviceView> snapshot() const;
    // One PC's view; none when the PC is not known.
    std::optional<protocol::DeviceView> view_of(const std::string& id) const;
    // Whether the PC is in the lab (an unpaired PC is not). Downloads ask
    // before each frame, so a removed PC's downloads end with it.
    bool contains(const std::string& id) const;

    // The views' texts as consoles were last sent them; a lock of its own.
    DeviceTexts& texts() { return texts_; }

private:
    SharedGuarded<DeviceMap> devices_{LockRank::devices, "devices lock"};
    DeviceTexts texts_;
};

}  // namespace kiv::hub
