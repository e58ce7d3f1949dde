#pragma once

// A lab for the class and presenting tests: a hub on a temporary data folder
// with a manual clock, PCs with live links, a listener on the consoles'
// event broadcast, and what each PC's presentation cell holds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_support.hpp"
#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub::testing {

struct PresentingLab {
    PresentingLab() { events = hub->events->subscribe(); }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime runtime{4};
    std::shared_ptr<Hub> hub = open_test_hub(dir.path(), std::chrono::seconds(5), clock);
    std::unique_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events;
    std::vector<FakePc> pcs;

    void online(const std::string& id) { pcs.push_back(add_online_pc(*hub, runtime.executor(), id)); }

    // What the PC's outbound task would send it now.
    std::optional<PresentationForPc> cell(const std::string& id) {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        const auto& record = devices_now.at(id);
        return record.link->presentation->borrow();
    }

    // Every event broadcast since the last call.
    std::vector<protocol::ConsoleEvent> take_events() {
        std::vector<protocol::ConsoleEvent> out;
        while (auto item = events->try_recv()) {
            if (auto* event = std::get_if<protocol::ConsoleEvent>(&*item)) {
                out.push_back(std::move(*event));
            } else {
                break;
            }
        }
        return out;
    }

    ~PresentingLab() {
        for (auto& pc : pcs) pc.queue->close();
    }
};

}  // namespace kiv::hub::testing
