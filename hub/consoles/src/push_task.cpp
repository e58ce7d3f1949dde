#include "kiv/hub/push_task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/fair_select.hpp"
#include "kiv/hub/device_texts.hpp"
#include "kiv/hub/dispatcher.hpp"
#include "kiv/hub/forget_console.hpp"
#include "kiv/hub/lab_views.hpp"
#include "kiv/hub/share_status.hpp"
#include "kiv/hub/status_views.hpp"
#include "kiv/hub/watching_state.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

bool shown_to(const protocol::ConsoleEvent& event, protocol::Role role) {
    return role == protocol::Role::admin || !event_for_admins_only(event);
}

// The shares still in the map as consoles see them, in id order.
std::vector<protocol::ConsoleEvent> pending_share_events(Hub& hub) {
    std::vector<protocol::ConsoleEvent> events;
    std::lock_guard lock(hub.shares_lock);
    for (const auto& [id, share] : hub.pending_shares) {
        events.push_back({protocol::ConsoleEvent::Share{share_view(share)}});
    }
    return events;
}

// What a console that fell behind the broadcast is written after the
// snapshot of the PCs, in place of the events it lost: the rest of the state
// it shows, so no class, presentation, room or share stays stale. Each part
// is copied under its own lock, and no lock is held while writing.
std::vector<protocol::ConsoleEvent> lag_recovery_events(Hub& hub, protocol::Role role) {
    std::vector<protocol::ConsoleEvent> events;
    events.push_back(room_event(hub));
    events.push_back(presenting_event(hub));
    events.push_back(class_event(hub));
    events.push_back({protocol::ConsoleEvent::Lab{current_lab_name(hub)}});
    if (role == protocol::Role::admin) {
        events.push_back({protocol::ConsoleEvent::Pairing{pairing_view(hub)}});
        events.push_back(users_event(hub));
        events.push_back(update_status(hub, std::nullopt));
        events.push_back({protocol::ConsoleEvent::Usage{usage_status(hub)}});
    }
    auto shares = pending_share_events(hub);
    for (auto& share : shares) events.push_back(std::move(share));
    return events;
}

// A device event takes its view's text from the kept ones, and leaves it
// there for the snapshots written later.
std::string event_text(Hub& hub, const protocol::ConsoleEvent& event) {
    if (const auto* device = std::get_if<protocol::ConsoleEvent::Device>(&event.value)) {
        return device_event_text(hub.device_texts, device->device);
    }
    return protocol::serialize_console_event(event);
}

using EventItem = SharedBroadcastItem<protocol::ConsoleEvent>;
using PictureItem = BroadcastItem<PcPicture>;

class Pusher {
public:
    Pusher(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws, ConsoleRecord console)
        : hub_(std::move(hub)), ws_(std::move(ws)), console_(std::move(console)) {}

    // Frames wait in the run until send() (false ends the task); the run is
    // sent on its own once it holds `run_bytes`.
    asio::awaitable<bool> write(const protocol::ConsoleEvent& event) {
        co_return co_await write_text(protocol::serialize_console_event(event));
    }

    // A broadcast event in the text every console shares.
    asio::awaitable<bool> write(const BroadcastValue<protocol::ConsoleEvent>& event) {
        co_return co_await write_text(
            event.encoded([this](const protocol::ConsoleEvent& value) { return event_text(*hub_, value); }));
    }

    asio::awaitable<bool> write_text(std::string text) {
        run_bytes_ += text.size();
        run_.emplace_back(std::move(text));
        co_return co_await send_if_full();
    }

    asio::awaitable<bool> write_picture(std::shared_ptr<const Bytes> frame) {
        run_bytes_ += frame->size();
        run_.emplace_back(std::move(frame));
        co_return co_await send_if_full();
    }

    // Writes the run, each frame a message of its own, in as few sends as
    // the socket can gather them into.
    asio::awaitable<bool> send() {
        if (run_.empty()) co_return true;
        std::vector<OutFrame> frames;
        frames.swap(run_);
        run_bytes_ = 0;
        co_return !(co_await ws_->write_frames(std::move(frames)));
    }

    // The sign-in check of broadcast items and pictures: the user when signed
    // in; on an ended session the console is forgotten and told.
    asio::awaitable<std::optional<ConsoleUser>> check(bool& alive) {
        auto state = hub_->auth->signed_in_user(*console_.user);
        if (auto* in = std::get_if<SignedIn>(&state)) co_return in->user;
        if (std::holds_alternative<SessionEnded>(state)) {
            forget_console(*hub_, console_.console_id);
            const protocol::ConsoleEvent signed_out{
                protocol::ConsoleEvent::SignedOut{std::string(protocol::signed_out_reason)}};
            alive = co_await write(signed_out);
        }
        co_return std::nullopt;
    }

    asio::awaitable<bool> event(EventItem item, BroadcastReceiver<protocol::ConsoleEvent>& events) {
        bool alive = true;
        auto user = co_await check(alive);
        if (!user) co_return alive;
        if (std::holds_alternative<Lagged>(item)) {
            // The backlog is taken before the state is read, so the fresh
            // snapshot already shows every PC as of after its device events;
            // those are not written again (they would roll PCs back), the
            // rest of it follows the state in order. Left at the edge of the
            // backlog instead, the receiver lagged again on the first event
            // sent while the state was written, and under steady traffic a
            // console that fell behind once got snapshot after snapshot.
            const auto role = user->role;
            const auto kept = events.catch_up([role](const protocol::ConsoleEvent& event) {
                return !std::holds_alternative<protocol::ConsoleEvent::Device>(event.value) && shown_to(event, role);
            });
            if (!co_await write_text(device_snapshot_text(*hub_))) co_return false;
            const auto recovery = lag_recovery_events(*hub_, role);
            for (const auto& event : recovery) {
                if (!co_await write(event)) co_return false;
            }
            for (const auto& event : kept) {
                if (!co_await write(event)) co_return false;
            }
            co_return true;
        }
        const auto& event = *std::get<0>(item);
        if (!shown_to(event.value(), user->role)) co_return true;
        co_return co_await write(event);
    }

    asio::awaitable<bool> picture(const PcPicture& picture) {
        bool alive = true;
        auto user = co_await check(alive);
        if (!user) co_return alive;
        const bool sees = console_sees_pc_now(*hub_, console_.console_id, picture.device_id);
        if (!sees || !picture.frame) co_return true;
        auto frame = picture.frame;
        co_return co_await write_picture(std::move(frame));
    }

    const std::shared_ptr<WebSocket>& ws() const { return ws_; }

private:
    // A run is sent once it holds this much, so a steady stream of events
    // still leaves in sends of about this size.
    static constexpr std::size_t run_bytes = 64 * 1024;

    asio::awaitable<bool> send_if_full() {
        if (run_bytes_ < run_bytes) co_return true;
        co_return co_await send();
    }

    std::shared_ptr<Hub> hub_;
    std::shared_ptr<WebSocket> ws_;
    ConsoleRecord console_;
    std::vector<OutFrame> run_;
    std::size_t run_bytes_ = 0;
};

}  // namespace

asio::awaitable<void> console_push_task(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                        ConsoleRecord console, PushSources sources,
                                        std::shared_ptr<PushFinished> finished) {
    // However the task ends, its queues close for their senders and the
    // session learns that it is over.
    struct OnEnd {
        ConsoleRecord& console;
        std::shared_ptr<PushFinished> finished;
        ~OnEnd() {
            console.replies->close();
            console.pictures->close();
            finished->done = true;
            finished->notify.notify();
        }
    } on_end{console, finished};

    Pusher pusher(hub, ws, console);
    bool deadline_armed = true;
    bool ended = false;
    auto ready = sources.ready;

    // Five sources, each read without waiting; any of them rings `ready`.
    // Serving one says whether it had something; `ended` ends the task.
    auto serve = [&](std::size_t source) -> asio::awaitable<bool> {
        switch (source) {
            case 0:
                if (!deadline_armed) co_return false;
                if (auto signal = sources.deadline.try_recv()) {
                    if (*signal) {
                        // What the run holds goes before the close.
                        co_await pusher.send();
                        std::string reason(log_in_sooner_reason);
                        co_await ws->close(log_in_sooner_code, std::move(reason));
                        ended = true;
                        co_return false;
                    }
                    deadline_armed = false;
                }
                co_return false;
            case 1:
                if (auto item = sources.events->try_recv_shared()) {
                    if (std::holds_alternative<Closed>(*item)) {
                        ended = true;
                    } else if (!co_await pusher.event(std::move(*item), *sources.events)) {
                        ended = true;
                    }
                    co_return true;
                }
                co_return false;
            case 2:
                if (auto reply = console.replies->try_receive()) {
                    // An answer leaves at once, after the run before it: a
                    // stalled socket holds one answer, as the reply queue's
                    // back pressure expects, and a command's result does not
                    // wait behind the events that follow it.
                    if (!co_await pusher.write(*reply) || !co_await pusher.send()) ended = true;
                    co_return true;
                }
                co_return false;
            case 3:
                if (auto item = sources.pictures->try_recv()) {
                    if (std::holds_alternative<Closed>(*item)) {
                        ended = true;
                    } else if (auto* picture = std::get_if<PcPicture>(&*item)) {
                        if (!co_await pusher.picture(*picture)) ended = true;
                    }
                    co_return true;
                }
                co_return false;
            default:
                if (auto picture = console.pictures->try_receive()) {
                    if (!co_await pusher.picture(*picture)) ended = true;
                    co_return true;
                }
                co_return false;
        }
    };
    auto going = [&] { return !ended && !finished->stop_requested; };
    // The frames of the passes gather into a run, sent before the task waits.
    auto send_run = [&pusher]() -> asio::awaitable<bool> { co_return co_await pusher.send(); };
    co_await fair_select(*ready, 5, serve, going, going, send_run);
}

}  // namespace kiv::hub
