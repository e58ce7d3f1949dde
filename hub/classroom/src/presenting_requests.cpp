#include "kiv/hub/classroom/presenting_requests.hpp"

#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/classroom/presenting.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

// A console whose push task has gone loses the answer; the effect stays.
boost::asio::awaitable<void> answer_done(const ConsoleRecord& console, const std::string& request_id,
                                         std::optional<std::string> error) {
    const bool ok = !error.has_value();
    ConsoleEvent answer{ConsoleEvent::Done{request_id, ok, std::move(error)}};
    co_await console.reply(std::move(answer));
}

}  // namespace

boost::asio::awaitable<void> on_present(const Request& r, ConsoleMessage::Present& m) {
    auto error = handle_present(*r.hub, r.console.console_id, r.user.name, r.actor, m.targets, m.mode);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

boost::asio::awaitable<void> on_stop_presenting(const Request& r, ConsoleMessage::StopPresenting& m) {
    auto error = handle_stop_presenting(*r.hub, r.console.console_id, r.user.role == protocol::Role::admin, r.actor);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

boost::asio::awaitable<void> on_start_class(const Request& r, ConsoleMessage::StartClass& m) {
    auto error = handle_start_class(*r.hub, r.actor, r.user.name, m.name);
    co_await answer_done(r.console, m.request_id, std::move(error));
}

boost::asio::awaitable<void> on_end_class(const Request& r, ConsoleMessage::EndClass& m) {
    handle_end_class(*r.hub, r.actor);
    co_await answer_done(r.console, m.request_id, std::nullopt);
}

}  // namespace kiv::hub
