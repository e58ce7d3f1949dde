#include "kiv/hub/agent_outbound.hpp"

#include <array>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds close_grace{2000};

template <class T>
asio::awaitable<T> never() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return T{};
}

bool is_reject(const protocol::HubMessage& message) {
    return std::holds_alternative<protocol::HubMessage::Reject>(message.value);
}

// What the task remembers of what it sent. Its methods are plain functions
// that say what to write; every write happens in the task itself.
class Memory {
public:
    // The watch message to write, if the settings differ from the last sent
    // (nothing sent counts as none).
    std::optional<std::string> watch_changed(const std::optional<WatchWanted>& wanted) {
        if (sent_watch_ == wanted) return std::nullopt;
        sent_watch_ = wanted;
        return protocol::serialize_hub_message(watch_message(wanted));
    }

    struct PresentWrites {
        std::optional<std::string> present;
        std::shared_ptr<const Bytes> slide;
    };
    PresentWrites presentation_changed(const std::optional<PresentationForPc>& now) {
        PresentWrites out;
        std::optional<protocol::PresentMode> mode;
        if (now) mode = now->mode;
        if (mode != sent_mode_) {
            sent_mode_ = mode;
            if (!mode) slide_sent_.reset();
            out.present = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Present{mode}});
        }
        if (now && now->slide && (!slide_sent_ || *slide_sent_ != now->slide)) {
            slide_sent_ = now->slide;
            out.slide = now->slide;
        }
        return out;
    }

private:
    std::optional<WatchWanted> sent_watch_;
    std::optional<protocol::PresentMode> sent_mode_;
    std::optional<std::shared_ptr<const Bytes>> slide_sent_;
};

}  // namespace

protocol::HubMessage watch_message(const std::optional<WatchWanted>& wanted) {
    protocol::HubMessage::Watch watch;
    if (wanted) {
        watch.thumbnails = wanted->thumbnails;
        watch.live = wanted->live;
        watch.control = wanted->control;
    }
    return protocol::HubMessage{watch};
}

asio::awaitable<void> agent_outbound(std::shared_ptr<AgentQueue> queue, WatchReceiver<std::optional<WatchWanted>> watch,
                                     WatchReceiver<std::optional<PresentationForPc>> presentation,
                                     std::shared_ptr<WebSocket> ws, std::shared_ptr<AgentLinkEnd> end,
                                     std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked) {
    bool closed_with_frame = false;
    Memory memory;
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand random(std::random_device{}());
    bool presentation_open = true;
    bool alive = true;
    // One write at a time, all of them here: a failed write ends the task.
    std::optional<std::string> text;
    std::shared_ptr<const Bytes> binary;
    std::optional<std::string> reject;

    {
        auto first = memory.presentation_changed(presentation.borrow_and_update());
        if (first.present) alive = !(co_await ws->write_text(std::move(*first.present)));
        if (alive && first.slide) alive = !(co_await ws->write_binary(first.slide));
        text = memory.watch_changed(watch.borrow_and_update());
        if (alive && text) alive = !(co_await ws->write_text(std::move(*text)));
    }
    while (alive) {
        auto presented = presentation_open ? presentation.changed() : never<bool>();
        // No structured bindings: gcc 12 mishandles them across a co_await.
        auto results = co_await asio::experimental::make_parallel_group(
                           asio::co_spawn(ex, watch.changed(), asio::deferred),
                           asio::co_spawn(ex, std::move(presented), asio::deferred),
                           asio::co_spawn(ex, queue->receive(), asio::deferred),
                           asio::co_spawn(ex, end->session_notify.async_wait(asio::use_awaitable), asio::deferred))
                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        const bool watch_open = std::get<2>(results);
        const bool presentation_item = std::get<4>(results);
        std::optional<protocol::HubMessage> queue_item = std::move(std::get<6>(results));
        const std::array<bool, 4> ready{!std::get<1>(results), !std::get<3>(results), !std::get<5>(results),
                                        !std::get<7>(results)};
        if (ready[3] || end->session_done) break;
        if (linked.expired() || (ready[0] && !watch_open)) {
            // The record let go of this connection: only the first queued
            // reject is still written, whatever else was ready.
            if (ready[2] && queue_item && is_reject(*queue_item)) {
                reject = protocol::serialize_hub_message(*queue_item);
            }
            while (!reject) {
                auto left = queue->try_receive();
                if (!left) break;
                if (is_reject(*left)) reject = protocol::serialize_hub_message(*left);
            }
            break;
        }
        const auto first = static_cast<std::size_t>(random() % 3);
        for (std::size_t step = 0; step < 3 && alive; ++step) {
            const auto source = (first + step) % 3;
            if (!ready[source]) {
                // nothing from this source in this pass
            } else if (source == 0) {
                text = memory.watch_changed(watch.borrow_and_update());
                if (text) alive = !(co_await ws->write_text(std::move(*text)));
            } else if (source == 1) {
                if (!presentation_item) presentation_open = false;
                auto writes = memory.presentation_changed(presentation.borrow_and_update());
                if (writes.present) alive = !(co_await ws->write_text(std::move(*writes.present)));
                if (alive && writes.slide) alive = !(co_await ws->write_binary(writes.slide));
            } else if (!queue_item) {
                alive = false;
            } else if (is_reject(*queue_item)) {
                reject = protocol::serialize_hub_message(*queue_item);
                alive = false;
            } else {
                text = protocol::serialize_hub_message(*queue_item);
                alive = !(co_await ws->write_text(std::move(*text)));
            }
        }
    }
    if (reject && !(co_await ws->write_text(std::move(*reject)))) {
        std::string no_reason;
        co_await ws->close(1000, std::move(no_reason));
        closed_with_frame = true;
    }
    // Every sender learns at once that this PC is gone.
    queue->close();
    end->outbound_done = true;
    end->outbound_notify.notify();
    if (closed_with_frame && !end->session_done) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(close_grace);
        auto session_ended = end->session_notify.async_wait(asio::as_tuple(asio::use_awaitable));
        auto grace_over = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await (std::move(session_ended) || std::move(grace_over));
    }
    ws->abort();
}

}  // namespace kiv::hub
