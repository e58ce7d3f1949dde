#include "kiv/hub/send_command.hpp"

#include <chrono>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/hub/hub.hpp"
#include "kiv/security/random_bytes.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    co_await timer.async_wait(asio::use_awaitable);
}

void forget_pending(Hub& hub, const std::string& command_id) {
    std::lock_guard lock(hub.pending_lock);
    hub.pending_commands.erase(command_id);
}

}  // namespace

std::string new_command_id() {
    auto bytes = security::random_bytes<16>();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const auto hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

asio::awaitable<std::optional<protocol::CommandFailure>> send_command(std::shared_ptr<Hub> hub,
                                                                      std::string device_id,
                                                                      std::shared_ptr<AgentQueue> queue,
                                                                      protocol::Action action) {
    const auto command_id = new_command_id();
    auto channel = make_oneshot<protocol::CommandAck>();
    auto& answer = channel.first;
    auto& answered = channel.second;
    {
        std::lock_guard lock(hub->pending_lock);
        hub->pending_commands.insert_or_assign(command_id, PendingCommand{device_id, std::move(answer)});
    }
    auto failure = [&](std::string_view text) -> std::optional<protocol::CommandFailure> {
        forget_pending(*hub, command_id);
        return protocol::CommandFailure{device_id, std::string(text)};
    };

    protocol::HubMessage message{
        protocol::HubMessage::Command{protocol::AgentCommand{command_id, hub->now_ms(), std::move(action)}}};
    const auto timeout = hub->config.command_timeout;
    // The awaitables are named: gcc 12 destroys temporaries of a co_await
    // expression twice.
    auto sending = queue->send(std::move(message));
    auto send_deadline = sleep_for(timeout);
    auto queued = co_await (std::move(sending) || std::move(send_deadline));
    if (queued.index() == 1) co_return failure(pc_too_busy_text);
    if (!std::get<0>(queued)) co_return failure(pc_disconnected_text);

    auto answer_wait = answered.recv();
    auto answer_deadline = sleep_for(timeout);
    auto acked = co_await (std::move(answer_wait) || std::move(answer_deadline));
    if (acked.index() == 1) co_return failure(pc_did_not_answer_text);
    auto& ack = std::get<0>(acked);
    if (!ack) co_return failure(pc_disconnected_text);
    if (ack->ok) co_return std::nullopt;
    co_return failure(ack->error ? *ack->error : std::string("failed"));
}

}  // namespace kiv::hub
