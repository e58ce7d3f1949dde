#include "kiv/hub/dispatcher.hpp"

#include "kiv/hub/accounts.hpp"
#include "kiv/hub/classroom_requests.hpp"
#include "kiv/hub/command_fanout.hpp"
#include "kiv/hub/pairing_console.hpp"
#include "kiv/hub/presenting_requests.hpp"
#include "kiv/hub/shares_requests.hpp"
#include "kiv/hub/status_views.hpp"
#include "kiv/hub/watching_requests.hpp"
#include "kiv/hub/async/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

template <class T>
constexpr bool carries_request_id = requires(const T& t) { t.request_id; };

}  // namespace

std::string actor_text(const ConsoleUser& user) {
    return user.name + " (" + std::string(role_text(user.role)) + ")";
}

bool is_admin_only(const ConsoleMessage& message) {
    return std::visit(
        [](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            return std::is_same_v<T, ConsoleMessage::Audit> || std::is_same_v<T, ConsoleMessage::AddUser> ||
                   std::is_same_v<T, ConsoleMessage::RemoveUser> || std::is_same_v<T, ConsoleMessage::ResetPin> ||
                   std::is_same_v<T, ConsoleMessage::RenameLab> || std::is_same_v<T, ConsoleMessage::OpenPairing> ||
                   std::is_same_v<T, ConsoleMessage::ClosePairing> ||
                   std::is_same_v<T, ConsoleMessage::ApprovePairing> ||
                   std::is_same_v<T, ConsoleMessage::RejectPairing> || std::is_same_v<T, ConsoleMessage::RenamePc> ||
                   std::is_same_v<T, ConsoleMessage::Unpair> || std::is_same_v<T, ConsoleMessage::SetRoom> ||
                   std::is_same_v<T, ConsoleMessage::SetSeat> || std::is_same_v<T, ConsoleMessage::CheckUpdate> ||
                   std::is_same_v<T, ConsoleMessage::UpdatePcs> ||
                   std::is_same_v<T, ConsoleMessage::SetUsageReports> ||
                   std::is_same_v<T, ConsoleMessage::PreviewUsageReport>;
        },
        message.value);
}

asio::awaitable<void> handle_console_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                             const ConsoleUser& user, ConsoleMessage message) {
    const auto actor = actor_text(user);
    if (is_admin_only(message) && user.role != protocol::Role::admin) {
        const auto request_id = std::visit(
            [](const auto& m) -> std::string {
                if constexpr (carries_request_id<std::decay_t<decltype(m)>>) return m.request_id;
                return {};
            },
            message.value);
        {
            protocol::ConsoleEvent reply_event{ConsoleEvent::Done{request_id, false, std::string(admin_only_text)}};
            co_await console.reply(std::move(reply_event));
        }
        co_return;
    }

    if (auto* command = std::get_if<ConsoleMessage::Command>(&message.value)) {
        if (std::holds_alternative<protocol::Action::Update>(command->action.value)) {
            protocol::CommandResult result;
            result.request_id = command->request_id;
            result.action = "update";
            result.failed.push_back({"*", std::string(update_from_settings_text)});
            {
                protocol::ConsoleEvent reply_event{ConsoleEvent::CommandResult{std::move(result)}};
                co_await console.reply(std::move(reply_event));
            }
            co_return;
        }
        // Its own task: the session goes on reading while the PCs answer.
        auto executor = co_await asio::this_coro::executor;
        auto fanout = command_task(hub, console, actor, command->request_id, command->targets,
                                   std::move(command->action));
        start_task(executor, std::move(fanout), "command");
        co_return;
    }
    if (auto* check = std::get_if<ConsoleMessage::CheckUpdate>(&message.value)) {
        {
            protocol::ConsoleEvent reply_event = update_status(*hub, check->request_id);
            co_await console.reply(std::move(reply_event));
        }
        co_return;
    }

    if (co_await handle_classroom_request(hub, console, user, actor, message)) co_return;
    if (co_await handle_pairing_request(hub, console, actor, message)) co_return;
    if (co_await handle_watching_request(hub, console, user, actor, message)) co_return;
    if (co_await handle_presenting_request(hub, console, user, actor, message)) co_return;
    if (co_await handle_share_request(hub, console, user, actor, message)) co_return;

    // Requests whose handlers come with later work: those with a request_id
    // get the interim answer; watch, live_view and input get none.
    const bool answers = std::visit(
        [](const auto& m) { return carries_request_id<std::decay_t<decltype(m)>>; }, message.value);
    if (answers) {
        protocol::ConsoleEvent reply_event{ConsoleEvent::Error{std::string(not_available_yet_text)}};
        co_await console.reply(std::move(reply_event));
    }
}

}  // namespace kiv::hub
