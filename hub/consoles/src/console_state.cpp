/*
 * Builds what a console must be shown when it signs in or has fallen behind the broadcast, and
 * decides which broadcast events a role may see. One table of admin settings serves both jobs: its
 * build functions supply the admin part of the state, and its broadcast flags tell the filter what
 * to withhold from other roles. The push task writes the result as snapshot, events, then backlog.
 */
#include "kiv/hub/consoles/console_state.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <algorithm>

#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/agents/update_status.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/usage/usage_status.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;

// The flag marks kinds whose broadcasts are withheld from other roles. Update has false: its state
// is added for admins at catch-up, but its broadcasts pass the filter for any role.
const std::array<AdminSettingEvent, 4> admin_setting_events = {{
    {console_event_kind<ConsoleEvent::Pairing>(), true,
     [](Hub& hub) { return ConsoleEvent{ConsoleEvent::Pairing{pairing_view(hub)}}; }},
    {console_event_kind<ConsoleEvent::Users>(), true, [](Hub& hub) { return users_event(hub); }},
    {console_event_kind<ConsoleEvent::Update>(), false,
     [](Hub& hub) { return update_status(hub, std::nullopt); }},
    {console_event_kind<ConsoleEvent::Usage>(), true,
     [](Hub& hub) { return ConsoleEvent{ConsoleEvent::Usage{usage_status(hub)}}; }},
}};

bool broadcast_for_admins_only(const ConsoleEvent& event) {
    return std::any_of(admin_setting_events.begin(), admin_setting_events.end(), [&](const auto& setting) {
        return setting.broadcast && setting.kind == event.value.index();
    });
}

bool broadcast_shown_to(const ConsoleEvent& event, protocol::Role role) {
    return role == protocol::Role::admin || !broadcast_for_admins_only(event);
}

ConsoleState catch_console_up(Hub& hub, BroadcastReceiver<ConsoleEvent>& events, protocol::Role role,
                              CatchUp occasion) {
    ConsoleState state;
    // The backlog is taken before the state below is read, so an event sent during those reads
    // stays with the receiver for later.
    const auto shares = sent_share_views_after(hub, [&] {
        // Device and share events are dropped from the backlog because the snapshot and the share
        // views stand in for them.
        state.backlog = events.catch_up([role](const ConsoleEvent& event) {
            return !std::holds_alternative<ConsoleEvent::Device>(event.value) &&
                   !std::holds_alternative<ConsoleEvent::Share>(event.value) && broadcast_shown_to(event, role);
        });
    });
    state.snapshot = device_snapshot_text(hub);
    state.events.push_back(room_event(hub));
    state.events.push_back(presenting_event(hub));
    state.events.push_back(class_event(hub));
    // At sign-in the lab name is left out, as the welcome carried it.
    if (occasion == CatchUp::lag) state.events.push_back({ConsoleEvent::Lab{current_lab_name(hub)}});
    if (role == protocol::Role::admin) {
        for (const auto& setting : admin_setting_events) state.events.push_back(setting.build(hub));
    }
    for (const auto& share : shares) state.events.push_back({ConsoleEvent::Share{share}});
    return state;
}

}  // namespace kiv::hub
