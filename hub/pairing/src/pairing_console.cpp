#include "kiv/hub/pairing/pairing_console.hpp"

#include <boost/asio/this_coro.hpp>

#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_requests.hpp"
#include "kiv/hub/agents/wake.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

// Named values only around co_await (the GCC 12 note at ConsoleRecord::reply).
asio::awaitable<void> answer_done(const ConsoleRecord& console, const std::string& request_id,
                                  std::optional<std::string> refusal) {
    const bool ok = !refusal;
    ConsoleEvent event{ConsoleEvent::Done{request_id, ok, std::move(refusal)}};
    co_await console.reply(std::move(event));
}

}  // namespace

asio::awaitable<bool> handle_pairing_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                             const std::string& actor, const ConsoleMessage& message) {
    if (const auto* open = std::get_if<ConsoleMessage::OpenPairing>(&message.value)) {
        handle_open_pairing(*hub);
        co_await answer_done(console, open->request_id, std::nullopt);
        co_return true;
    }
    if (const auto* close = std::get_if<ConsoleMessage::ClosePairing>(&message.value)) {
        handle_close_pairing(*hub);
        co_await answer_done(console, close->request_id, std::nullopt);
        co_return true;
    }
    if (const auto* approve = std::get_if<ConsoleMessage::ApprovePairing>(&message.value)) {
        // Signing and recording run here, on the console's own task.
        auto refusal = handle_approve_pairing(*hub, actor, approve->pairing_id);
        co_await answer_done(console, approve->request_id, std::move(refusal));
        co_return true;
    }
    if (const auto* reject = std::get_if<ConsoleMessage::RejectPairing>(&message.value)) {
        auto refusal = handle_reject_pairing(*hub, actor, reject->pairing_id);
        co_await answer_done(console, reject->request_id, std::move(refusal));
        co_return true;
    }
    if (const auto* wake = std::get_if<ConsoleMessage::Wake>(&message.value)) {
        // Its own task: the session goes on reading while the packets leave.
        auto ex = co_await asio::this_coro::executor;
        start_task(ex, wake_pcs(hub, console.replies, actor, wake->request_id, wake->targets), "wake");
        co_return true;
    }
    co_return false;
}

}  // namespace kiv::hub
