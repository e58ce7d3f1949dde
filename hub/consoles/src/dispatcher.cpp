#include "kiv/hub/consoles/dispatcher.hpp"

#include <array>
#include <variant>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/classroom/classroom_requests.hpp"
#include "kiv/hub/agents/command_fanout.hpp"
#include "kiv/hub/pairing/pairing_console.hpp"
#include "kiv/hub/classroom/presenting_requests.hpp"
#include "kiv/hub/shares/shares_requests.hpp"
#include "kiv/hub/consoles/console_state.hpp"
#include "kiv/hub/consoles/sign_in.hpp"
#include "kiv/hub/core/status_views.hpp"
#include "kiv/hub/agents/update_fanout.hpp"
#include "kiv/hub/core/updates.hpp"
#include "kiv/hub/classroom/watching_requests.hpp"
#include "kiv/hub/async/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

template <class T>
constexpr bool carries_request_id = requires(const T& t) { t.request_id; };

std::string request_id_of(const ConsoleMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            if constexpr (carries_request_id<std::decay_t<decltype(m)>>) return m.request_id;
            return {};
        },
        message.value);
}

// An area's handler answers every type the table gives it.
void check_answered(bool answered, const ConsoleMessage& message) {
    if (!answered) {
        invariant_failed("request table names a handler that does not take " + std::string(request_rule(message).type));
    }
}

asio::awaitable<void> sign_in(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_sign_in_request(r.hub, r.console, message), message);
}

asio::awaitable<void> classroom(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_classroom_request(r.hub, r.console, r.user, r.actor, message), message);
}

asio::awaitable<void> pairing(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_pairing_request(r.hub, r.console, r.actor, message), message);
}

asio::awaitable<void> watching(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_watching_request(r.hub, r.console, r.user, r.actor, message), message);
}

asio::awaitable<void> presenting(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_presenting_request(r.hub, r.console, r.user, r.actor, message), message);
}

asio::awaitable<void> shares(const Request& r, ConsoleMessage& message) {
    check_answered(co_await handle_share_request(r.hub, r.console, r.user, r.actor, message), message);
}

asio::awaitable<void> command(const Request& r, ConsoleMessage& message) {
    auto& command = std::get<ConsoleMessage::Command>(message.value);
    if (std::holds_alternative<protocol::Action::Update>(command.action.value)) {
        protocol::CommandResult result;
        result.request_id = command.request_id;
        result.action = "update";
        result.failed.push_back({"*", std::string(update_from_settings_text)});
        protocol::ConsoleEvent reply_event{ConsoleEvent::CommandResult{std::move(result)}};
        co_await r.console.reply(std::move(reply_event));
        co_return;
    }
    // Its own task: the session goes on reading while the PCs answer.
    auto executor = co_await asio::this_coro::executor;
    auto fanout = command_task(r.hub, r.console, r.actor, command.request_id, command.targets,
                               std::move(command.action));
    start_task(executor, std::move(fanout), "command");
}

asio::awaitable<void> check_update(const Request& r, ConsoleMessage& message) {
    const auto& check = std::get<ConsoleMessage::CheckUpdate>(message.value);
    auto offer = co_await scan_signed_update(*r.hub);
    protocol::ConsoleEvent reply_event = update_status(*r.hub, check.request_id, offer);
    co_await r.console.reply(std::move(reply_event));
}

asio::awaitable<void> update_pcs(const Request& r, ConsoleMessage& message) {
    auto& request = std::get<ConsoleMessage::UpdatePcs>(message.value);
    // Its own task, as a command: scanning and the PCs' answers take a while.
    auto executor = co_await asio::this_coro::executor;
    start_task(executor,
               update_pcs_task(r.hub, request.request_id, std::move(request.targets), r.actor, r.console),
               "update_pcs");
}

using A = RequestAccess;
using F = AnswerForm;

constexpr std::array<RequestRule, std::variant_size_v<ConsoleMessage::Variant>> rules{{
    {"hello", A::anyone, F::sign_in, sign_in},
    {"command", A::signed_in, F::task, command},
    {"wake", A::signed_in, F::task, pairing},
    {"audit", A::admin, F::event, classroom},
    {"setup", A::anyone, F::sign_in, sign_in},
    {"login", A::anyone, F::sign_in, sign_in},
    {"resume", A::anyone, F::sign_in, sign_in},
    {"logout", A::anyone, F::sign_in, sign_in},
    {"change_pin", A::signed_in, F::done, classroom},
    {"add_user", A::admin, F::done, classroom},
    {"remove_user", A::admin, F::done, classroom},
    {"reset_pin", A::admin, F::done, classroom},
    {"rename_lab", A::admin, F::done, classroom},
    {"open_pairing", A::admin, F::done, pairing},
    {"close_pairing", A::admin, F::done, pairing},
    {"approve_pairing", A::admin, F::done, pairing},
    {"reject_pairing", A::admin, F::done, pairing},
    {"rename_pc", A::admin, F::done, classroom},
    {"unpair", A::admin, F::done, classroom},
    {"watch", A::signed_in, F::pictures, watching},
    {"live_view", A::signed_in, F::pictures, watching},
    {"set_room", A::admin, F::done, classroom},
    {"set_seat", A::admin, F::done, classroom},
    {"check_update", A::admin, F::event, check_update},
    {"update_pcs", A::admin, F::task, update_pcs},
    {"set_usage_reports", A::admin, F::done, shares},
    {"preview_usage_report", A::admin, F::event, shares},
    {"present", A::signed_in, F::done, presenting},
    {"stop_presenting", A::signed_in, F::done, presenting},
    {"share_files", A::signed_in, F::done, shares},
    {"start_class", A::signed_in, F::done, presenting},
    {"end_class", A::signed_in, F::done, presenting},
    {"control", A::signed_in, F::done, watching},
    {"input", A::signed_in, F::none, watching},
}};

}  // namespace

std::span<const RequestRule> request_rules() { return rules; }

const RequestRule& request_rule(const ConsoleMessage& message) { return rules[message.value.index()]; }

std::string actor_text(const ConsoleUser& user) {
    return user.name + " (" + std::string(role_text(user.role)) + ")";
}

bool is_admin_only(const ConsoleMessage& message) { return request_rule(message).access == RequestAccess::admin; }

bool event_for_admins_only(const ConsoleEvent& event) { return broadcast_for_admins_only(event); }

asio::awaitable<void> handle_console_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                             const ConsoleUser& user, ConsoleMessage message) {
    const auto actor = actor_text(user);
    const auto& rule = request_rule(message);
    if (rule.access == RequestAccess::admin && user.role != protocol::Role::admin) {
        protocol::ConsoleEvent reply_event{ConsoleEvent::Done{request_id_of(message), false, std::string(admin_only_text)}};
        co_await console.reply(std::move(reply_event));
        co_return;
    }
    const Request request{hub, console, user, actor};
    co_await rule.handle(request, message);
}

}  // namespace kiv::hub
