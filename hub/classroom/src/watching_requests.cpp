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

boost::asio::awaitable<bool> handle_watching_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                     const ConsoleUser& user, const std::string& actor,
                                                     const ConsoleMessage& message) {
    const bool is_admin = user.role == protocol::Role::admin;
    if (const auto* watch = std::get_if<ConsoleMessage::Watch>(&message.value)) {
        // No answer: the pictures of the newly seen PCs are the reply.
        for (auto& picture : handle_watch(*hub, console.console_id, is_admin, actor, watch->devices)) {
            queue_picture(console.pictures, std::move(picture));
        }
        co_return true;
    }
    if (const auto* live = std::get_if<ConsoleMessage::LiveView>(&message.value)) {
        auto outcome = handle_live_view(*hub, console.console_id, is_admin, live->device);
        if (outcome.refused) {
            ConsoleEvent refusal{ConsoleEvent::Error{std::move(*outcome.refused)}};
            co_await console.reply(std::move(refusal));
            co_return true;
        }
        if (outcome.shown_name) {
            append_audit(*hub, actor, "view_screen", *outcome.shown_name, 1, 1, std::nullopt);
            for (auto& picture : live_view_reply(*hub, live->device)) queue_picture(console.pictures, std::move(picture));
        }
        co_return true;
    }
    if (const auto* control = std::get_if<ConsoleMessage::Control>(&message.value)) {
        auto refused = handle_control(*hub, console.console_id, user.name, actor, control->device);
        ConsoleEvent answer{ConsoleEvent::Done{control->request_id, !refused, std::move(refused)}};
        co_await console.reply(std::move(answer));
        co_return true;
    }
    if (const auto* input = std::get_if<ConsoleMessage::Input>(&message.value)) {
        handle_input(*hub, console.console_id, input->device, input->events);
        co_return true;
    }
    co_return false;
}

void release_console_views(Hub& hub, std::uint64_t console_id) {
    recompute_watch_wanted(hub, std::nullopt, [console_id](Watching& watching) {
        watching.consoles.erase(console_id);
        watching.audited.erase(console_id);
    });
}

}  // namespace kiv::hub
