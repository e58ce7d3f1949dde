/*
 * Lets a test put console requests through the real dispatcher and then look at what each side was
 * given. A test adds PCs to a `WatchLab`, which subscribes to each PC's watch cell, builds
 * `TestConsole`s on the same hub and passes requests to `send`. The effects are read from the
 * cells, the device records and the consoles' queues, and cells can be compared with what `thumbs`
 * and `live` build from the hub's config. Draining a queue empties it, so a second look shows just
 * what came since.
 */
#pragma once

// A hub on a real hub.db with simulated PCs whose watch cells and queues the
// tests read, and consoles whose reply and picture queues they drain.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent_test_support.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub::watching_testing {

using namespace std::chrono_literals;

// Member order matters: `hub` is opened from `dir` and `clock`, so both must be declared before
// it. Destruction runs in reverse, so the receivers and PCs go before the hub, and the directory
// goes last.
struct WatchLab {
    testing::TempDir dir;
    testing::Runtime runtime;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Hub> hub = testing::open_test_hub(dir.path() / "hub", 5s, clock);
    std::map<std::string, testing::FakePc> pcs;
    // Filled by `add_pc` alone: asking for the cell of an offline PC throws `std::out_of_range`.
    std::map<std::string, WatchReceiver<std::optional<WatchWanted>>> cells;

    // A connected PC that announced control and says it can be controlled.
    testing::FakePc& add_pc(const std::string& id, std::set<std::string> features = {"control"},
                            bool can_control = true) {
        auto pc = testing::add_online_pc(*hub, runtime.executor(), id, std::move(features));
        hub->devices.update(id, [&](DeviceRecord& record) {
            record.view.can_control = can_control;
            // `emplace` keeps an entry that already exists, so without this erase a PC added twice
            // would still be read through its earlier link's cell.
            cells.erase(id);
            cells.emplace(id, record.link->watch->subscribe());
        });
        // The reference stays valid while other PCs are added; adding the same id again assigns
        // over the object it refers to.
        return pcs.insert_or_assign(id, pc).first->second;
    }

    // A known PC whose agent is not connected.
    void add_offline_pc(const std::string& id, std::optional<std::string> name = std::nullopt) {
        DeviceRecord record;
        record.view = device_from_info(testing::pc_info(id), hub->now_ms());
        record.view.name = std::move(name);
        hub->devices.put(std::move(record));
    }

    void set_name(const std::string& id, std::string name) {
        hub->devices.write([&](auto& devices) {
            devices.at(id).view.name = std::move(name);
        });
    }

    // The PC's watch cell now.
    std::optional<WatchWanted> cell(const std::string& id) { return cells.at(id).borrow(); }

    // Whether the cell was written since the last look (even with an equal value).
    bool cell_written(const std::string& id) {
        // The flag is taken before `borrow_and_update`, which marks the value as seen and would
        // clear it.
        auto& rx = cells.at(id);
        const bool written = rx.has_changed();
        (void)rx.borrow_and_update();
        return written;
    }
    // Call this after the set-up steps, so that `cell_written` then reports just the writes of the
    // step under test.
    void forget_writes() {
        for (auto& [id, rx] : cells) (void)rx.borrow_and_update();
    }

    void store_picture(const std::string& id, std::uint8_t marker) {
        // The marker tells stored pictures apart: marker 7 gives the bytes 0x54, 1, 7.
        auto frame = std::make_shared<const Bytes>(Bytes{0x54, 1, marker});
        hub->devices.write([&](auto& devices) {
            auto& record = devices.at(id);
            record.picture = PcPicture{id, frame};
            record.picture_at = hub->now_ms();
        });
    }
    bool has_picture(const std::string& id) {
        // The map is copied inside `read`, so the lookup runs on a snapshot; an unknown id throws.
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        return devices_now.at(id).picture.has_value();
    }
    std::uint64_t picture_at(const std::string& id) {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        return devices_now.at(id).picture_at;
    }
    std::optional<std::string> controlled_by(const std::string& id) {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        return devices_now.at(id).view.controlled_by;
    }

    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& row : testing::audit_rows(*hub)) out.push_back(row.action);
        return out;
    }
};

inline WatchWanted thumbs(const Hub& hub) {
    return WatchWanted{{hub.config.thumb_every_ms, hub.config.thumb_width}, false, false};
}
inline WatchWanted live(const Hub& hub, bool control = false) {
    return WatchWanted{{hub.config.live_every_ms, hub.config.live_width}, true, control};
}

// A signed-in console as the dispatcher hands it over: its reply and picture queues.
struct TestConsole {
    ConsoleRecord record;
    ConsoleUser user;
    std::string actor;

    TestConsole(Hub& hub, boost::asio::any_io_executor ex, std::string name, protocol::Role role) {
        // `fetch_add` returns the value before the increment: with the counter at 3, this console
        // gets 3 and the next one 4.
        record.console_id = hub.connection_counter.fetch_add(1);
        // The slot is left as constructed; `send` passes the signed-in user to the handler
        // separately.
        record.user = std::make_shared<UserSlot>();
        record.replies = std::make_shared<BoundedQueue<protocol::ConsoleEvent>>(ex, reply_queue_capacity);
        record.pictures = std::make_shared<BoundedQueue<PcPicture>>(ex, picture_queue_capacity);
        user = ConsoleUser{"token-" + name, name, role};
        // "Ada" as admin gives "Ada (admin)"; any other role is written as teacher.
        actor = name + (role == protocol::Role::admin ? " (admin)" : " (teacher)");
    }
    std::uint64_t id() const { return record.console_id; }
    bool admin() const { return user.role == protocol::Role::admin; }

    std::vector<protocol::ConsoleEvent> replies() {
        std::vector<protocol::ConsoleEvent> out;
        while (auto e = record.replies->try_receive()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<PcPicture> pictures() {
        std::vector<PcPicture> out;
        while (auto p = record.pictures->try_receive()) out.push_back(std::move(*p));
        return out;
    }
};

// One request of `console`, handled to its end as its session would.
inline void send(WatchLab& lab, TestConsole& console, protocol::ConsoleMessage::Variant message) {
    // The console must have been built on this lab's hub, since the handler gets both.
    lab.runtime.run(
        handle_console_request(lab.hub, console.record, console.user, protocol::ConsoleMessage{std::move(message)}));
}

inline std::vector<protocol::ConsoleEvent> drain_events(BroadcastReceiver<protocol::ConsoleEvent>& rx) {
    std::vector<protocol::ConsoleEvent> out;
    while (auto item = rx.try_recv()) {
        // An item holding something other than an event is used up but left out, and draining goes
        // on.
        if (auto* e = std::get_if<protocol::ConsoleEvent>(&*item)) out.push_back(*e);
    }
    return out;
}

}  // namespace kiv::hub::watching_testing
