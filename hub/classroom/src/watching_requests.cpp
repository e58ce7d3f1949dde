#include "kiv/hub/classroom/watching_requests.hpp"

#include "kiv/hub/classroom/live_view.hpp"
#include "kiv/hub/classroom/pc_pictures.hpp"
#include "kiv/hub/classroom/remote_input.hpp"
#include "kiv/hub/classroom/take_control.hpp"
#include "kiv/hub/classroom/watch_thumbnails.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

boost::asio::awaitable<void> on_watch(const Request& r, ConsoleMessage::Watch& m) {
    const bool is_admin = r.user.role == protocol::Role::admin;
    // No answer: the pictures of the newly seen PCs are the reply.
    for (auto& picture : handle_watch(*r.hub, r.console.console_id, is_admin, r.actor, m.devices)) {
        queue_picture(r.console.pictures, std::move(picture));
    }
    co_return;
}

boost::asio::awaitable<void> on_live_view(const Request& r, ConsoleMessage::LiveView& m) {
    const bool is_admin = r.user.role == protocol::Role::admin;
    auto outcome = handle_live_view(*r.hub, r.console.console_id, is_admin, m.device);
    if (outcome.refused) {
        ConsoleEvent refusal{ConsoleEvent::Error{std::move(*outcome.refused)}};
        co_await r.console.reply(std::move(refusal));
        co_return;
    }
    if (outcome.shown_name) {
        append_audit(*r.hub, r.actor, "view_screen", *outcome.shown_name, 1, 1, std::nullopt);
        for (auto& picture : live_view_reply(*r.hub, m.device)) queue_picture(r.console.pictures, std::move(picture));
    }
}

boost::asio::awaitable<void> on_control(const Request& r, ConsoleMessage::Control& m) {
    auto refused = handle_control(*r.hub, r.console.console_id, r.user.name, r.actor, m.device);
    ConsoleEvent answer{ConsoleEvent::Done{m.request_id, !refused, std::move(refused)}};
    co_await r.console.reply(std::move(answer));
}

boost::asio::awaitable<void> on_input(const Request& r, ConsoleMessage::Input& m) {
    handle_input(*r.hub, r.console.console_id, m.device, m.events);
    co_return;
}

void release_console_views(Hub& hub, std::uint64_t console_id) {
    recompute_watch_wanted(hub, std::nullopt, [console_id](Watching& watching) {
        watching.consoles.erase(console_id);
        watching.audited.erase(console_id);
    });
}

}  // namespace kiv::hub
