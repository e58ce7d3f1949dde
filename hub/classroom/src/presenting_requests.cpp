#include "kiv/hub/classroom/presenting_requests.hpp"

#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/classroom/presenting.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

boost::asio::awaitable<bool> handle_presenting_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                       const ConsoleUser& user, const std::string& actor,
                                                       const ConsoleMessage& message) {
    std::optional<std::string> error;
    std::string request_id;
    if (auto* present = std::get_if<ConsoleMessage::Present>(&message.value)) {
        request_id = present->request_id;
        error = handle_present(*hub, console.console_id, user.name, actor, present->targets, present->mode);
    } else if (auto* stop = std::get_if<ConsoleMessage::StopPresenting>(&message.value)) {
        request_id = stop->request_id;
        error = handle_stop_presenting(*hub, console.console_id, user.role == protocol::Role::admin, actor);
    } else if (auto* start = std::get_if<ConsoleMessage::StartClass>(&message.value)) {
        request_id = start->request_id;
        error = handle_start_class(*hub, actor, user.name, start->name);
    } else if (auto* end = std::get_if<ConsoleMessage::EndClass>(&message.value)) {
        request_id = end->request_id;
        handle_end_class(*hub, actor);
    } else {
        co_return false;
    }
    const bool ok = !error.has_value();
    ConsoleEvent answer{ConsoleEvent::Done{std::move(request_id), ok, std::move(error)}};
    // A console whose push task has gone loses the answer; the effect stays.
    co_await console.reply(std::move(answer));
    co_return true;
}

}  // namespace kiv::hub
