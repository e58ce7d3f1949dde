#include "kiv/hub/agents/send_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <queue>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/hub/agents/command_table.hpp"
#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/async/ready_tags.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/security/random_bytes.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

// Ends when the time is up or the wait is broken off; never throws, so the
// loser of an `||` costs no exception.
asio::awaitable<void> sleep_for(Steady::duration span) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(span);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string command_id_text(std::span<const std::uint8_t, 16> random) {
    std::array<std::uint8_t, 16> bytes;
    std::copy(random.begin(), random.end(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const auto hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// What became of a command that found its PC's queue full and waited for
// room on its own.
struct RoomOutcome {
    enum Kind { queued, full, closed } kind = full;
    Steady::time_point at;
};

asio::awaitable<void> wait_for_room(std::shared_ptr<AgentQueue> queue, protocol::HubMessage message,
                                    Steady::duration timeout, OneshotSender<RoomOutcome> done) {
    RoomOutcome outcome;
    // Named (the GCC 12 note at ConsoleRecord::reply).
    auto sending = queue->send(std::move(message));
    auto deadline = sleep_for(timeout);
    auto queued = co_await (std::move(sending) || std::move(deadline));
    if (queued.index() == 0) outcome.kind = std::get<0>(queued) ? RoomOutcome::queued : RoomOutcome::closed;
    outcome.at = Steady::now();
    done.send(outcome);
}

// One target's command while the fan-out waits for it.
struct InFlight {
    std::string command_id;
    std::optional<OneshotReceiver<protocol::CommandAck>> answer;
    std::optional<OneshotReceiver<RoomOutcome>> room;  // only while it waits for room
    bool finished = false;
};

void forget_pending(Hub& hub, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    command_table(hub).pending_commands.write([&](auto& pending) {
        for (const auto& id : ids) pending.erase(id);
    });
}

std::optional<protocol::CommandFailure> ack_outcome(const std::string& device_id, const protocol::CommandAck& ack) {
    if (ack.ok) return std::nullopt;
    return protocol::CommandFailure{device_id, ack.error ? *ack.error : std::string("failed")};
}

}  // namespace

std::string new_command_id() {
    const auto bytes = security::random_bytes<16>();
    return command_id_text(bytes);
}

asio::awaitable<std::optional<protocol::CommandFailure>> send_command(std::shared_ptr<Hub> hub,
                                                                      std::string device_id,
                                                                      std::shared_ptr<AgentQueue> queue,
                                                                      protocol::Action action) {
    std::vector<CommandTarget> one;
    one.push_back({std::move(device_id), std::move(queue)});
    auto sending = send_commands(std::move(hub), std::move(one), std::move(action));
    auto outcomes = co_await std::move(sending);
    co_return std::move(outcomes.front());
}

// Every command goes out before the first wait, straight onto its PC's
// queue when there is room; only a PC whose queue is full gets a task of
// its own that waits for room. The acks mark one shared wake-up with their
// target's place, and one timer stands for the earliest deadline still open:
// a thousand PCs cost one task and one timer, and each wake-up looks only at
// the targets that answered, not at every one still open.
asio::awaitable<std::vector<std::optional<protocol::CommandFailure>>> send_commands(
    std::shared_ptr<Hub> hub, std::vector<CommandTarget> targets, protocol::Action action) {
    const auto count = targets.size();
    std::vector<std::optional<protocol::CommandFailure>> outcomes(count);
    if (count == 0) co_return outcomes;
    const auto timeout = hub->config.command_timeout;
    auto ex = co_await asio::this_coro::executor;
    auto ready = std::make_shared<ReadyTags>();

    std::vector<InFlight> flights(count);
    {
        std::vector<std::uint8_t> random(16 * count);
        security::random_bytes(random);
        for (std::size_t i = 0; i < count; ++i) {
            flights[i].command_id = command_id_text(std::span<const std::uint8_t, 16>(random.data() + 16 * i, 16));
        }
        command_table(*hub).pending_commands.write([&](auto& pending) {
            for (std::size_t i = 0; i < count; ++i) {
                auto channel = make_oneshot<protocol::CommandAck>(ready, i);
                pending.insert_or_assign(flights[i].command_id,
                                         PendingCommand{targets[i].device_id, std::move(channel.first)});
                flights[i].answer.emplace(std::move(channel.second));
            }
        });
    }
    // A failed or abandoned command leaves no pending entry, however the
    // wait ends (it is broken off when the hub stops).
    auto forget = [&hub](const std::vector<std::string>& ids) { forget_pending(*hub, ids); };
    struct ForgetUnfinished {
        Hub& hub;
        const std::vector<InFlight>& flights;
        ~ForgetUnfinished() {
            std::vector<std::string> ids;
            for (const auto& flight : flights) {
                if (!flight.finished) ids.push_back(flight.command_id);
            }
            forget_pending(hub, ids);
        }
    } forget_unfinished{*hub, flights};

    std::size_t open = count;
    auto finish = [&](std::size_t i, std::optional<protocol::CommandFailure> outcome) {
        outcomes[i] = std::move(outcome);
        flights[i].finished = true;
        --open;
    };
    std::vector<std::string> failed_ids;
    auto fail = [&](std::size_t i, std::string_view text) {
        finish(i, protocol::CommandFailure{targets[i].device_id, std::string(text)});
        failed_ids.push_back(flights[i].command_id);
    };
    // The earliest deadline first; an entry whose command finished is skipped.
    using Deadline = std::pair<Steady::time_point, std::size_t>;
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines;
    auto start_clock = [&](std::size_t i, Steady::time_point from) { deadlines.emplace(from + timeout, i); };
    // True when the target's answer (or its sender's end) was there.
    auto take_answer = [&](std::size_t i) {
        auto answer = flights[i].answer->try_recv();
        if (!answer) return false;
        if (*answer) {
            // A refusal's entry went with the ack, like a success's.
            finish(i, ack_outcome(targets[i].device_id, **answer));
        } else {
            fail(i, pc_disconnected_text);
        }
        return true;
    };
    // A target that rang: its wait for room may be over, and its answer in.
    auto settle = [&](std::size_t i) {
        auto& flight = flights[i];
        if (flight.finished) return;
        if (flight.room) {
            auto room = flight.room->try_recv();
            if (!room) return;
            flight.room.reset();
            if (!*room || (*room)->kind == RoomOutcome::closed) {
                fail(i, pc_disconnected_text);
                return;
            }
            if ((*room)->kind == RoomOutcome::full) {
                fail(i, pc_too_busy_text);
                return;
            }
            start_clock(i, (*room)->at);
        }
        take_answer(i);
    };
    auto message_for = [&](std::size_t i) {
        return protocol::HubMessage{
            protocol::HubMessage::Command{protocol::AgentCommand{flights[i].command_id, hub->now_ms(), action}}};
    };

    for (std::size_t i = 0; i < count; ++i) {
        const auto sent = targets[i].queue->try_send(message_for(i));
        if (sent == TrySend::closed) {
            fail(i, pc_disconnected_text);
        } else if (sent == TrySend::full) {
            auto channel = make_oneshot<RoomOutcome>(ready, i);
            flights[i].room.emplace(std::move(channel.second));
            auto waiting = wait_for_room(targets[i].queue, message_for(i), timeout, std::move(channel.first));
            asio::co_spawn(ex, std::move(waiting), asio::detached);
        } else {
            start_clock(i, Steady::now());
        }
    }
    forget(failed_ids);

    asio::steady_timer timer(ex);
    std::optional<Steady::time_point> armed;
    while (open > 0) {
        failed_ids.clear();
        for (const auto i : ready->take()) settle(i);
        const auto now = Steady::now();
        while (!deadlines.empty()) {
            const auto [at, i] = deadlines.top();
            if (!flights[i].finished && at > now) break;
            deadlines.pop();
            // An answer that came with the deadline still counts.
            if (!flights[i].finished && !take_answer(i)) fail(i, pc_did_not_answer_text);
        }
        forget(failed_ids);
        if (open == 0) break;
        if (!deadlines.empty() && deadlines.top().first != armed) {
            armed = deadlines.top().first;
            timer.expires_at(*armed);
            timer.async_wait([ready](boost::system::error_code ec) {
                if (!ec) ready->ring();
            });
        }
        co_await ready->async_wait(asio::use_awaitable);
    }
    co_return outcomes;
}

}  // namespace kiv::hub
