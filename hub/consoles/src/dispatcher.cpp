/*
 * Routes a parsed console message to its typed handler through one compile-time table, indexed by
 * the message's position in the variant. Each row also holds the access rule and the form of the
 * answer, so the session's choice between the two entry points and the admin check read the same
 * data. Sign-in requests run with an empty user and actor; the others run with the user the
 * session has just confirmed. Static asserts tie the table to the variant, so a missing or
 * misplaced row stops the build.
 */
#include "kiv/hub/consoles/dispatcher.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiv/hub/agents/command_fanout.hpp"
#include "kiv/hub/agents/update_fanout.hpp"
#include "kiv/hub/agents/wake.hpp"
#include "kiv/hub/classroom/classroom_requests.hpp"
#include "kiv/hub/classroom/presenting_requests.hpp"
#include "kiv/hub/classroom/watching_requests.hpp"
#include "kiv/hub/consoles/console_state.hpp"
#include "kiv/hub/consoles/sign_in.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/pairing/pairing_console.hpp"
#include "kiv/hub/shares/shares_requests.hpp"
#include "kiv/hub/usage/usage_requests.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

template <class T>
constexpr bool carries_request_id = requires(const T& t) { t.request_id; };

// Gives an empty id for a message type without a request_id member; the choice is made per type at
// compile time.
std::string request_id_of(const ConsoleMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            if constexpr (carries_request_id<std::decay_t<decltype(m)>>) return m.request_id;
            return {};
        },
        message.value);
}

// Left undefined for the general case, so a handler whose type is not a TypedRequestHandler fails
// to compile. The specialization below recovers the message type from the handler's own type.
template <class Handler>
struct HandledMessage;

template <class Message>
struct HandledMessage<TypedRequestHandler<Message>> {
    using type = Message;
};

// Counts up through the variant until the type matches. For on_wake, in the third row, the steps
// are I = 0, 1, 2 and the result is 2. A type that is not found runs past the end and trips the
// assert.
template <class Message, std::size_t I = 0>
constexpr std::size_t index_in_variant() {
    static_assert(I < std::variant_size_v<ConsoleMessage::Variant>, "a handler takes a type that is no console message");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ConsoleMessage::Variant>, Message>) {
        return I;
    } else {
        return index_in_variant<Message, I + 1>();
    }
}

// Not a coroutine: the handler's own frame is the only one.
template <auto handler>
asio::awaitable<void> run_typed(const Request& request, ConsoleMessage& message) {
    using Message = typename HandledMessage<decltype(handler)>::type;
    // std::get throws if the message holds another type. That cannot happen for a rule picked by
    // request_rule, since the asserts below match each row to its index. The handler gets a
    // reference into the message, so the caller must keep the message alive until the awaitable
    // finishes.
    return handler(request, std::get<Message>(message.value));
}

template <auto handler>
constexpr RequestRule row(std::string_view type, RequestAccess access, AnswerForm answer) {
    using Message = typename HandledMessage<decltype(handler)>::type;
    // The index comes from the handler's parameter type, not from the row's place or its text,
    // which is what lets the assert below detect a row in the wrong place.
    return {type, access, answer, run_typed<handler>, index_in_variant<Message>()};
}

using A = RequestAccess;
using F = AnswerForm;

// In the order of the message variant; each handler lives in the area that
// owns its request.
constexpr std::array rules{
    row<on_hello>("hello", A::anyone, F::sign_in),
    row<on_command>("command", A::signed_in, F::task),
    row<on_wake>("wake", A::signed_in, F::task),
    row<on_audit>("audit", A::admin, F::event),
    row<on_setup>("setup", A::anyone, F::sign_in),
    row<on_login>("login", A::anyone, F::sign_in),
    row<on_resume>("resume", A::anyone, F::sign_in),
    row<on_logout>("logout", A::anyone, F::sign_in),
    row<on_change_pin>("change_pin", A::signed_in, F::done),
    row<on_add_user>("add_user", A::admin, F::done),
    row<on_remove_user>("remove_user", A::admin, F::done),
    row<on_reset_pin>("reset_pin", A::admin, F::done),
    row<on_rename_lab>("rename_lab", A::admin, F::done),
    row<on_open_pairing>("open_pairing", A::admin, F::done),
    row<on_close_pairing>("close_pairing", A::admin, F::done),
    row<on_approve_pairing>("approve_pairing", A::admin, F::done),
    row<on_reject_pairing>("reject_pairing", A::admin, F::done),
    row<on_rename_pc>("rename_pc", A::admin, F::done),
    row<on_unpair>("unpair", A::admin, F::done),
    row<on_watch>("watch", A::signed_in, F::pictures),
    row<on_live_view>("live_view", A::signed_in, F::pictures),
    row<on_set_room>("set_room", A::admin, F::done),
    row<on_set_seat>("set_seat", A::admin, F::done),
    row<on_check_update>("check_update", A::admin, F::event),
    row<on_update_pcs>("update_pcs", A::admin, F::task),
    row<on_set_usage_reports>("set_usage_reports", A::admin, F::done),
    row<on_preview_usage_report>("preview_usage_report", A::admin, F::event),
    row<on_present>("present", A::signed_in, F::done),
    row<on_stop_presenting>("stop_presenting", A::signed_in, F::done),
    row<on_share_files>("share_files", A::signed_in, F::done),
    row<on_start_class>("start_class", A::signed_in, F::done),
    row<on_end_class>("end_class", A::signed_in, F::done),
    row<on_control>("control", A::signed_in, F::done),
    row<on_input>("input", A::signed_in, F::none),
};

// Row I's handler takes the variant's type I: no type is left without a
// handler, none has two, and request_rule can index by the variant.
template <std::size_t... I>
constexpr bool each_type_has_its_row(std::index_sequence<I...>) {
    // If the "wake" and "audit" rows changed places, place 2 would hold index 3 and place 3 index
    // 2, and the build would stop.
    return ((rules[I].message_index == I) && ...);
}
// Needed besides the order check, which walks only the existing rows: a type appended to the
// variant without a row would pass that one.
static_assert(rules.size() == std::variant_size_v<ConsoleMessage::Variant>,
              "every console message type needs one row and one typed handler");
static_assert(each_type_has_its_row(std::make_index_sequence<rules.size()>()),
              "the rows follow the message variant, one typed handler per type");

}  // namespace

std::span<const RequestRule> request_rules() { return rules; }

// Needs no range check for a message that holds a value, because the table has as many rows as the
// variant has types.
const RequestRule& request_rule(const ConsoleMessage& message) { return rules[message.value.index()]; }

std::string actor_text(const ConsoleUser& user) {
    return user.name + " (" + std::string(role_text(user.role)) + ")";
}

bool is_admin_only(const ConsoleMessage& message) { return request_rule(message).access == RequestAccess::admin; }

bool event_for_admins_only(const ConsoleEvent& event) { return broadcast_for_admins_only(event); }

// The session asks this before it checks the sign-in, so a row marked anyone is handled even for a
// console with no user.
bool is_sign_in_request(const ConsoleMessage& message) {
    return request_rule(message).access == RequestAccess::anyone;
}

asio::awaitable<void> handle_sign_in_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                             ConsoleMessage message) {
    // The empty user and actor live in this coroutine's frame, as do the request and the message,
    // so they outlast a handler that suspends. The hub and the console come by reference and must
    // be kept alive by the caller until this completes.
    const ConsoleUser no_user;
    const std::string no_actor;
    const Request request{hub, console, no_user, no_actor};
    co_await request_rule(message).handle(request, message);
}

// Only the admin rule is tested here. The caller must have confirmed the sign-in first and pass
// the user that check returned, since a signed_in row runs without a further look.
asio::awaitable<void> handle_console_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                             const ConsoleUser& user, ConsoleMessage message) {
    const auto actor = actor_text(user);
    const auto& rule = request_rule(message);
    if (rule.access == RequestAccess::admin && user.role != protocol::Role::admin) {
        // The refusal is a Done with ok false whatever answer form the row names, so "audit",
        // whose normal answer is an event, is refused this way too. The handler is not run.
        protocol::ConsoleEvent reply_event{ConsoleEvent::Done{request_id_of(message), false, std::string(admin_only_text)}};
        co_await console.reply(std::move(reply_event));
        co_return;
    }
    const Request request{hub, console, user, actor};
    co_await rule.handle(request, message);
}

}  // namespace kiv::hub
