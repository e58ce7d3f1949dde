#include "kiv/hub/consoles/push_task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/fair_select.hpp"
#include "kiv/hub/core/device_texts.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/core/status_views.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

bool shown_to(const protocol::ConsoleEvent& event, protocol::Role role) {
    return role == protocol::Role::admin || !event_for_admins_only(event);
}

// The shares still in the map as consoles see them, in id order.
std::vector<protocol::ConsoleEvent> pending_share_events(Hub& hub) {
    std::vector<protocol::ConsoleEvent> events;
    hub.pending_shares.read([&](const auto& shares) {
        for (const auto& [id, share] : shares) events.push_back({protocol::ConsoleEvent::Share{share_view(share)}});
    });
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
        return device_event_text(hub.devices.texts(), device->device);
    }
    return protocol::serialize_console_event(event);
}

using SharedEvent = std::shared_ptr<const BroadcastValue<protocol::ConsoleEvent>>;
using EventItem = SharedBroadcastItem<protocol::ConsoleEvent>;
using PictureItem = BroadcastItem<PcPicture>;

// What the task takes from its sources gathers here without waiting; the
// task sends the run once it is full, when it holds an answer, and before it
// waits. Answers wait while the session reads requests the console sent
// together with theirs: a console that sends ten at once gets the ten
// answers in one send instead of ten.
class Pusher {
public:
    Pusher(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws, ConsoleRecord console,
           std::shared_ptr<Notify> ready)
        : hub_(std::move(hub)), ws_(std::move(ws)), console_(std::move(console)), ready_(std::move(ready)) {}

    void add(const protocol::ConsoleEvent& event) { add_frame(protocol::serialize_console_event(event)); }

    // A broadcast event in the text every console shares, uncopied.
    void add(const SharedEvent& event) {
        const auto& text =
            event->encoded([this](const protocol::ConsoleEvent& value) { return event_text(*hub_, value); });
        add_frame(std::shared_ptr<const std::string>(event, &text));
    }

    // An answer leaves at once, after the run before it (or with the
    // answers of the requests read with it): a stalled socket holds one run,
    // as the reply queue's back pressure expects, and a command's result
    // does not wait behind the events that follow it.
    void add_answer(const protocol::ConsoleEvent& event) {
        add(event);
        answer_waiting_ = true;
    }

    void add_picture(std::shared_ptr<const Bytes> frame) { add_frame(std::move(frame)); }

    bool must_send() const { return (answer_waiting_ || run_bytes_ >= run_bytes) && !holding(); }

    // Sends, unless answers may wait for those of the requests being read:
    // then the task is woken once the session waits for the console.
    asio::awaitable<bool> send_or_hold() {
        if (holding()) {
            ws_->wake_when_reading_waits([ready = ready_] { ready->notify(); });
            co_return true;
        }
        co_return co_await send();
    }

    // Writes the run, each frame a message of its own, in one write where
    // the socket allows. False: the connection is over.
    asio::awaitable<bool> send() {
        answer_waiting_ = false;
        if (run_.empty()) co_return true;
        std::vector<OutFrame> frames;
        frames.swap(run_);
        run_bytes_ = 0;
        co_return !(co_await ws_->write_frames(std::move(frames)));
    }

    // The sign-in check of broadcast items and pictures: the user when signed
    // in; on an ended session the console is forgotten and told.
    std::optional<ConsoleUser> check() { return user_of(hub_->auth->signed_in_user(*console_.user)); }

    std::optional<ConsoleUser> user_of(SignInCheck state) {
        if (auto* in = std::get_if<SignedIn>(&state)) return std::move(in->user);
        if (std::holds_alternative<SessionEnded>(state)) {
            forget_console(*hub_, console_.console_id);
            add(protocol::ConsoleEvent{protocol::ConsoleEvent::SignedOut{std::string(protocol::signed_out_reason)}});
        }
        return std::nullopt;
    }

    void event(const EventItem& item, BroadcastReceiver<protocol::ConsoleEvent>& events) {
        auto state = hub_->auth->signed_in_user(*console_.user);
        if (std::holds_alternative<NotSignedIn>(state)) {
            // Every event is dropped until the console signs in, and signing
            // in resumes the receiver: until then it is not woken for each.
            events.pause();
            return;
        }
        auto user = user_of(std::move(state));
        if (!user) return;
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
            add_frame(device_snapshot_text(*hub_));
            for (const auto& event : lag_recovery_events(*hub_, role)) add(event);
            for (const auto& event : kept) add(event);
            return;
        }
        const auto& event = std::get<SharedEvent>(item);
        if (shown_to(event->value(), user->role)) add(event);
    }

    void picture(const PcPicture& picture) {
        auto user = check();
        if (!user) return;
        const bool sees = console_sees_pc_now(*hub_, console_.console_id, picture.device_id);
        if (!sees || !picture.frame) return;
        add_picture(picture.frame);
    }

private:
    // A run is sent once it holds this much, so a steady stream of events
    // still leaves in sends of about this size.
    static constexpr std::size_t run_bytes = 256 * 1024;

    // Answers, in a run not yet full, while the session reads requests that
    // came with theirs.
    bool holding() const { return answer_waiting_ && run_bytes_ < run_bytes && ws_->reading_received_bytes(); }

    template <class Frame>
    void add_frame(Frame frame) {
        run_.emplace_back(std::move(frame));
        run_bytes_ += std::visit([](const auto& f) { return size_of(f); }, run_.back());
    }

    static std::size_t size_of(const std::string& text) { return text.size(); }
    template <class Shared>
    static std::size_t size_of(const std::shared_ptr<Shared>& shared) {
        return shared->size();
    }

    std::shared_ptr<Hub> hub_;
    std::shared_ptr<WebSocket> ws_;
    ConsoleRecord console_;
    std::shared_ptr<Notify> ready_;
    std::vector<OutFrame> run_;
    std::size_t run_bytes_ = 0;
    bool answer_waiting_ = false;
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

    Pusher pusher(hub, ws, console, sources.ready);
    bool deadline_armed = true;
    bool deadline_passed = false;
    bool ended = false;

    // Five sources, each read without waiting; any of them rings `ready`.
    // Serving one says whether it had something; `ended` ends the task.
    auto serve = [&](std::size_t source) -> bool {
        switch (source) {
            case 0:
                if (!deadline_armed) return false;
                if (auto signal = sources.deadline.try_recv()) {
                    deadline_armed = false;
                    if (*signal) {
                        deadline_passed = true;
                        ended = true;
                    }
                }
                return false;
            case 1:
                if (auto item = sources.events->try_recv_shared()) {
                    if (std::holds_alternative<Closed>(*item)) {
                        ended = true;
                    } else {
                        pusher.event(*item, *sources.events);
                    }
                    return true;
                }
                return false;
            case 2:
                if (auto reply = console.replies->try_receive()) {
                    pusher.add_answer(*reply);
                    return true;
                }
                return false;
            case 3:
                if (auto item = sources.pictures->try_recv()) {
                    if (std::holds_alternative<Closed>(*item)) {
                        ended = true;
                    } else if (auto* picture = std::get_if<PcPicture>(&*item)) {
                        pusher.picture(*picture);
                    }
                    return true;
                }
                return false;
            default:
                if (auto picture = console.pictures->try_receive()) {
                    pusher.picture(*picture);
                    return true;
                }
                return false;
        }
    };
    auto going = [&] { return !ended && !finished->stop_requested; };
    auto must_send = [&pusher] { return pusher.must_send(); };
    auto send = [&pusher]() -> asio::awaitable<bool> { co_return co_await pusher.send_or_hold(); };
    co_await fair_select_gathering(*sources.ready, 5, serve, going, must_send, send);
    if (deadline_passed) {
        // What the run holds goes before the close.
        co_await pusher.send();
        std::string reason(log_in_sooner_reason);
        co_await ws->close(log_in_sooner_code, std::move(reason));
    }
}

}  // namespace kiv::hub
