#include "kiv/hub/classroom/classroom_requests.hpp"

#include "kiv/hub/classroom/account_requests.hpp"
#include "kiv/hub/classroom/pc_admin.hpp"
#include "kiv/hub/classroom/room_plan.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

protocol::ConsoleEvent done(const std::string& request_id, std::optional<std::string> error) {
    const bool ok = !error.has_value();
    return ConsoleEvent{ConsoleEvent::Done{request_id, ok, std::move(error)}};
}

}  // namespace

asio::awaitable<bool> handle_classroom_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                               const ConsoleUser& user, const std::string& actor,
                                               const ConsoleMessage& message) {
    std::optional<ConsoleEvent> answer;
    if (auto* m = std::get_if<ConsoleMessage::ChangePin>(&message.value)) {
        auto error = co_await handle_change_pin(hub, user, actor, console.peer.address(), m->old_pin, m->new_pin);
        answer = done(m->request_id, std::move(error));
    } else if (auto* m = std::get_if<ConsoleMessage::AddUser>(&message.value)) {
        auto error = co_await handle_add_user(hub, actor, m->name, m->pin, m->role);
        answer = done(m->request_id, std::move(error));
    } else if (auto* m = std::get_if<ConsoleMessage::RemoveUser>(&message.value)) {
        answer = done(m->request_id, handle_remove_user(*hub, user, actor, m->name));
    } else if (auto* m = std::get_if<ConsoleMessage::ResetPin>(&message.value)) {
        auto error = co_await handle_reset_pin(hub, user, actor, m->name, m->pin);
        answer = done(m->request_id, std::move(error));
    } else if (auto* m = std::get_if<ConsoleMessage::RenameLab>(&message.value)) {
        answer = done(m->request_id, handle_rename_lab(*hub, actor, m->name));
    } else if (auto* m = std::get_if<ConsoleMessage::Audit>(&message.value)) {
        answer = handle_audit(*hub, m->request_id, m->limit, m->offset, m->who, m->action);
    } else if (auto* m = std::get_if<ConsoleMessage::SetRoom>(&message.value)) {
        answer = done(m->request_id, handle_set_room(*hub, m->rows, m->cols));
    } else if (auto* m = std::get_if<ConsoleMessage::SetSeat>(&message.value)) {
        answer = done(m->request_id, handle_set_seat(*hub, m->device_id, m->seat));
    } else if (auto* m = std::get_if<ConsoleMessage::RenamePc>(&message.value)) {
        answer = done(m->request_id, handle_rename_pc(*hub, actor, m->device_id, m->name));
    } else if (auto* m = std::get_if<ConsoleMessage::Unpair>(&message.value)) {
        answer = done(m->request_id, handle_unpair(*hub, actor, m->device_id));
    }
    if (!answer) co_return false;
    // A console whose push task has gone loses the answer; the effect stays.
    co_await console.reply(std::move(*answer));
    co_return true;
}

}  // namespace kiv::hub
