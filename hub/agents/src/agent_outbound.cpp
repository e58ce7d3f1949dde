#include "kiv/hub/agents/agent_outbound.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/fair_select.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds close_grace{2000};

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
    // One wake-up for everything this task waits on: the session's end
    // notice, rung also by the queue and both cells. Each source is read
    // without waiting; a ring that comes while a pass reads them leaves a
    // permit, so the wait after that pass returns at once.
    const std::shared_ptr<Notify> ready(end, &end->session_notify);
    queue->ring_on_item(ready);
    watch.share_wake_up(ready);
    presentation.share_wake_up(ready);
    bool presentation_open = true;
    bool watch_open = true;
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
    // Three sources: the watch cell, the presentation cell and the queue.
    auto serve = [&](std::size_t source) -> asio::awaitable<bool> {
        if (source == 0) {
            const auto changed = watch.try_changed();
            if (!changed) co_return false;
            if (!*changed) {
                // Let go: the next pass writes nothing else.
                watch_open = false;
            } else {
                text = memory.watch_changed(watch.borrow_and_update());
                if (text) alive = !(co_await ws->write_text(std::move(*text)));
            }
            co_return true;
        }
        if (source == 1) {
            std::optional<bool> changed;
            if (presentation_open) changed = presentation.try_changed();
            if (!changed) co_return false;
            // A closed cell keeps its last value and is not read again.
            if (!*changed) presentation_open = false;
            auto writes = memory.presentation_changed(presentation.borrow_and_update());
            if (writes.present) alive = !(co_await ws->write_text(std::move(*writes.present)));
            if (alive && writes.slide) alive = !(co_await ws->write_binary(writes.slide));
            co_return true;
        }
        auto item = queue->try_receive();
        if (!item) {
            if (!queue->is_open()) alive = false;
            co_return false;
        }
        if (is_reject(*item)) {
            reject = protocol::serialize_hub_message(*item);
            alive = false;
        } else {
            text = protocol::serialize_hub_message(*item);
            alive = !(co_await ws->write_text(std::move(*text)));
        }
        co_return true;
    };
    auto running = [&] { return alive && !end->session_done && !linked.expired() && watch_open; };
    auto in_pass = [&] { return alive && watch_open; };
    // Only an aborted task's wait fails.
    if (!co_await fair_select(*ready, 3, serve, running, in_pass)) alive = false;
    if (alive && !end->session_done) {
        // The record let go of this connection: only the first queued
        // reject is still written, whatever else is ready.
        while (!reject) {
            auto left = queue->try_receive();
            if (!left) break;
            if (is_reject(*left)) reject = protocol::serialize_hub_message(*left);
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
        // The wake-up is still rung by the cells: only the session's end or
        // the timer ends the grace.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(close_grace);
        bool grace_over = false;
        while (!grace_over && !end->session_done) {
            auto session_rang = ready->async_wait(asio::as_tuple(asio::use_awaitable));
            auto timer_rang = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto which = co_await (std::move(session_rang) || std::move(timer_rang));
            if (which.index() == 1 || std::get<0>(std::get<0>(which))) grace_over = true;
        }
    }
    ws->abort();
}

}  // namespace kiv::hub
