#include "kiv/hub/classroom/pc_admin.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/classroom/room_plan.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/core/wanted_state.hpp"

namespace kiv::hub {

namespace {

const log::Logger& pc_admin_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// None for a name that breaks the rule; the empty text means no name.
std::optional<std::string> checked_pc_name(std::string_view requested) {
    const std::string valid = make_valid_utf8(requested);
    const std::string trimmed(trim_white_space(valid));
    if (trimmed.empty()) return trimmed;
    const auto points = code_points(trimmed);
    if (points.size() > 32) return std::nullopt;
    for (char32_t c : points) {
        if (is_control(c)) return std::nullopt;
    }
    return trimmed;
}

}  // namespace

std::string shown_name(const protocol::DeviceView& view) { return view.name ? *view.name : view.hostname; }

DeviceRecord* find_device_by_id(DeviceMap& devices, std::string_view id) {
    auto it = devices.find(std::string(id));
    return it == devices.end() ? nullptr : &it->second;
}

std::optional<std::string> handle_rename_pc(Hub& hub, std::string_view actor, std::string_view device_id,
                                            std::string_view name) {
    auto checked = checked_pc_name(name);
    if (!checked) return std::string(pc_name_rule_text);

    std::string old_shown, new_shown;
    protocol::DeviceView view;
    // The refusal, or whether the name changed.
    struct Renamed {
        std::optional<std::string> refused;
        bool changed = false;
    };
    // Held across the checks and the store write, so two renames cannot
    // both pass the uniqueness check.
    const auto renamed = hub.devices.write([&](DeviceMap& devices) -> Renamed {
        auto* pc = find_device_by_id(devices, device_id);
        if (!pc) return {std::string(unknown_pc_text)};
        std::optional<std::string> new_name;
        if (!checked->empty() && *checked != pc->view.hostname) new_name = *checked;
        if (new_name == pc->view.name) return {};

        new_shown = new_name ? *new_name : pc->view.hostname;
        const auto key = lowercase(new_shown);
        for (const auto& [id, other] : devices) {
            if (id == pc->view.id) continue;
            if (lowercase(shown_name(other.view)) == key) return {std::string(pc_name_taken_text)};
        }

        Result<std::int64_t> changed = [&]() -> Result<std::int64_t> {
            auto store = hub.store->lock();
            auto stmt = store->prepare("UPDATE devices SET name = ?2 WHERE id = ?1");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, device_id).bind(2, new_name);
            return stmt->run();
        }();
        if (!changed) {
            pc_admin_log().warn("could not save the PC name",
                                {{"device", device_id}, {"error", changed.error().full_text()}});
            return {std::string(pc_name_not_saved_text)};
        }
        if (*changed == 0) return {std::string(unknown_pc_text)};

        old_shown = shown_name(pc->view);
        pc->view.name = new_name;
        view = pc->view;
        return {std::nullopt, true};
    });
    if (!renamed.changed) return renamed.refused;
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(view)}});
    append_audit(hub, actor, "rename_pc", new_shown, 1, 1, old_shown + " \u2192 " + new_shown);
    return std::nullopt;
}

std::optional<std::string> handle_unpair(Hub& hub, std::string_view actor, std::string_view device_id) {
    std::optional<DeviceRecord> removed;
    // The entry leaves the map only after the store has forgotten the PC:
    // a failed transaction leaves it listed and connected.
    auto refused = hub.devices.write([&](DeviceMap& devices) -> std::optional<std::string> {
        auto it = devices.find(std::string(device_id));
        if (it == devices.end()) return std::string(unknown_pc_text);
        Status revoked = [&]() -> Status {
            auto store = hub.store->lock();
            auto tx = Transaction::begin(store.conn());
            if (!tx) return fail(tx.error());
            for (const char* sql : {"UPDATE certs SET revoked = 1 WHERE device_id = ?1", "DELETE FROM devices WHERE id = ?1"}) {
                auto stmt = store->prepare(sql);
                if (!stmt) return fail(stmt.error());
                stmt->bind(1, device_id);
                if (auto done = stmt->run(); !done) return fail(done.error());
            }
            return tx->commit();
        }();
        if (!revoked) return "could not revoke the PC: " + revoked.error().full_text();
        removed = std::move(it->second);
        devices.erase(it);
        return std::nullopt;
    });
    if (refused) return refused;
    forget_locks(hub, std::vector<std::string>{std::string(device_id)});
    if (removed->link) {
        (void)removed->link->try_send(protocol::HubMessage{protocol::HubMessage::Reject{std::string(removed_from_lab_text)}});
    }
    const std::string shown = shown_name(removed->view);
    // Dropping the entry closes the hub's ends of the PC's cells and queue;
    // its connection then writes what is queued and ends.
    removed.reset();
    append_audit(hub, actor, "unpair", shown, 1, 1, std::nullopt);
    broadcast_event(hub, device_snapshot(hub));
    remove_from_room(hub, device_id);
    return std::nullopt;
}

}  // namespace kiv::hub
