#include "kiv/hub/classroom/classroom_requests.hpp"

#include "kiv/hub/classroom/account_requests.hpp"
#include "kiv/hub/classroom/pc_admin.hpp"
#include "kiv/hub/classroom/room_plan.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

// A console whose push task has gone loses the answer; the effect stays.
// Named values only around co_await (the GCC 12 note at ConsoleRecord::reply).
asio::awaitable<void> answer_done(const ConsoleRecord& console, const std::string& request_id,
                                  std::optional<std::string> error) {
    const bool ok = !error.has_value();
    ConsoleEvent event{ConsoleEvent::Done{request_id, ok, std::move(error)}};
    co_await console.reply(std::move(event));
}

}  // namespace

asio::awaitable<void> on_change_pin(const Request& r, ConsoleMessage::ChangePin& m) {
    auto error = co_await handle_change_pin(r.hub, r.user, r.actor, r.console.peer.address(), m.old_pin, m.new_pin);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_add_user(const Request& r, ConsoleMessage::AddUser& m) {
    auto error = co_await handle_add_user(r.hub, r.actor, m.name, m.pin, m.role);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_remove_user(const Request& r, ConsoleMessage::RemoveUser& m) {
    auto error = handle_remove_user(*r.hub, r.user, r.actor, m.name);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_reset_pin(const Request& r, ConsoleMessage::ResetPin& m) {
    auto error = co_await handle_reset_pin(r.hub, r.user, r.actor, m.name, m.pin);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_rename_lab(const Request& r, ConsoleMessage::RenameLab& m) {
    auto error = handle_rename_lab(*r.hub, r.actor, m.name);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_audit(const Request& r, ConsoleMessage::Audit& m) {
    ConsoleEvent page = handle_audit(*r.hub, m.request_id, m.limit, m.offset, m.who, m.action);
    co_await r.console.reply(std::move(page));
}

asio::awaitable<void> on_set_room(const Request& r, ConsoleMessage::SetRoom& m) {
    auto error = handle_set_room(*r.hub, m.rows, m.cols);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_set_seat(const Request& r, ConsoleMessage::SetSeat& m) {
    auto error = handle_set_seat(*r.hub, m.device_id, m.seat);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_rename_pc(const Request& r, ConsoleMessage::RenamePc& m) {
    auto error = handle_rename_pc(*r.hub, r.actor, m.device_id, m.name);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

asio::awaitable<void> on_unpair(const Request& r, ConsoleMessage::Unpair& m) {
    auto error = handle_unpair(*r.hub, r.actor, m.device_id);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

}  // namespace kiv::hub
