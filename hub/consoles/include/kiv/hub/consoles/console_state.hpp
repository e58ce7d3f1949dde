#pragma once

// What a console is shown of the lab when it signs in and when it fell
// behind the event broadcast: one list for both, written by the push task
// right after the successful `auth` or the lag notice, so that every
// broadcast that follows it is newer than what it shows.

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/console_event.hpp"

namespace kiv::hub {

// The place of an event type among the alternatives of a console event.
template <class Event, std::size_t I = 0>
constexpr std::size_t console_event_kind() {
    static_assert(I < std::variant_size_v<protocol::ConsoleEvent::Variant>, "not a console event");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, protocol::ConsoleEvent::Variant>, Event>) {
        return I;
    } else {
        return console_event_kind<Event, I + 1>();
    }
}

// A settings screen only an admin's console is shown. `broadcast`: its
// changes go to every console and the push task drops them for teachers;
// the update status is only ever an answer to an admin, never broadcast.
struct AdminSettingEvent {
    std::size_t kind;
    bool broadcast;
    protocol::ConsoleEvent (*build)(Hub&);
};

// The admin-only settings events, in the order a console is shown them.
extern const std::array<AdminSettingEvent, 4> admin_setting_events;

// A broadcast event a teacher's console is not sent.
bool broadcast_for_admins_only(const protocol::ConsoleEvent& event);
bool broadcast_shown_to(const protocol::ConsoleEvent& event, protocol::Role role);

enum class CatchUp {
    // After the `auth`: the welcome carried the lab's name.
    sign_in,
    // In place of the events lost: the lab's name may have changed with them.
    lag,
};

// What the console is shown, in the order it is written.
struct ConsoleState {
    // Every PC, written with the views' kept texts.
    std::string snapshot;
    // Room, presenting, class, (after lag) the lab's name, (for an admin)
    // the settings screens, then the last view sent of every share.
    std::vector<protocol::ConsoleEvent> events;
    // What the broadcast still kept for the console and is written after
    // the state: not its device and share events, since the state shows
    // each PC and share as of after them; written again they would move a
    // PC or a share back.
    std::vector<protocol::ConsoleEvent> backlog;
};

// Takes the receiver's backlog, moving it to the broadcast's edge, then
// copies the state, each part under its own lock. The backlog is taken
// under the lock share views are numbered and broadcast under, so every
// share view in it is at most as new as the one shown, and no view is
// broadcast between the two.
ConsoleState catch_console_up(Hub& hub, BroadcastReceiver<protocol::ConsoleEvent>& events, protocol::Role role,
                              CatchUp occasion);

}  // namespace kiv::hub
