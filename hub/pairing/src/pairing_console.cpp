/*
 * Coroutines that answer a console's pairing requests. Each one runs its handler to the end first
 * and awaits the reply after it, so the done event reports finished work. Opening and closing have
 * no way to be refused and pass no text; approving and rejecting pass on what the handler
 * returned.
 */
#include "kiv/hub/pairing/pairing_console.hpp"

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_requests.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

// Named values only around co_await (the GCC 12 note at ConsoleRecord::reply).
asio::awaitable<void> answer_done(const ConsoleRecord& console, const std::string& request_id,
                                  std::optional<std::string> refusal) {
    // Success is the absence of a refusal: an empty text would still make the reply not ok.
    const bool ok = !refusal;
    ConsoleEvent event{ConsoleEvent::Done{request_id, ok, std::move(refusal)}};
    co_await console.reply(std::move(event));
}

}  // namespace

asio::awaitable<void> on_open_pairing(const Request& r, ConsoleMessage::OpenPairing& m) {
    handle_open_pairing(*r.hub);
    co_await answer_done(r.console, m.request_id, std::nullopt);
}

asio::awaitable<void> on_close_pairing(const Request& r, ConsoleMessage::ClosePairing& m) {
    handle_close_pairing(*r.hub);
    co_await answer_done(r.console, m.request_id, std::nullopt);
}

asio::awaitable<void> on_approve_pairing(const Request& r, ConsoleMessage::ApprovePairing& m) {
    // Signing and recording run here, on the console's own task.
    auto refusal = handle_approve_pairing(*r.hub, r.actor, m.pairing_id);
    co_await answer_done(r.console, m.request_id, std::move(refusal));
}

asio::awaitable<void> on_reject_pairing(const Request& r, ConsoleMessage::RejectPairing& m) {
    auto refusal = handle_reject_pairing(*r.hub, r.actor, m.pairing_id);
    co_await answer_done(r.console, m.request_id, std::move(refusal));
}

}  // namespace kiv::hub
