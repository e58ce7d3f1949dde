#include "kiv/hub/consoles/push_task.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/fair_select.hpp"
#include "kiv/hub/core/device_texts.hpp"
#include "kiv/hub/consoles/console_state.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

// The role a successful `auth` answer signs the console in with.
std::optional<protocol::Role> signed_in_by(const protocol::ConsoleEvent& event) {
    const auto* auth = std::get_if<protocol::ConsoleEvent::Auth>(&event.value);
    if (!auth || !auth->result.ok || !auth->result.user) return std::nullopt;
    return auth->result.user->role;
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
           std::shared_ptr<Notify> ready, std::shared_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events)
        : hub_(std::move(hub)),
          ws_(std::move(ws)),
          console_(std::move(console)),
          ready_(std::move(ready)),
          events_(std::move(events)) {}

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
    //
    // A successful `auth` is followed at once by the state of the lab, and
    // only then do broadcast events flow again: they are all newer than it.
    void add_answer(const protocol::ConsoleEvent& event) {
        add(event);
        answer_waiting_ = true;
        if (auto role = signed_in_by(event)) {
            events_->resume();
            add_state(*role, CatchUp::sign_in);
        }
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

    void event(const EventItem& item) {
        auto state = hub_->auth->signed_in_user(*console_.user);
        if (std::holds_alternative<NotSignedIn>(state)) {
            // Every event is dropped until the console signs in, and signing
            // in resumes the receiver: until then it is not woken for each.
            events_->pause();
            return;
        }
        auto user = user_of(std::move(state));
        if (!user) return;
        if (std::holds_alternative<Lagged>(item)) {
            // The backlog is taken before the state is read and the rest of
            // it follows the state. Left at the edge of the backlog instead,
            // the receiver lagged again on the first event sent while the
            // state was written, and under steady traffic a console that
            // fell behind once got snapshot after snapshot.
            add_state(user->role, CatchUp::lag);
            return;
        }
        const auto& event = std::get<SharedEvent>(item);
        if (broadcast_shown_to(event->value(), user->role)) add(event);
    }

    void picture(const PcPicture& picture) {
        auto user = check();
        if (!user) return;
        const bool sees = console_sees_pc_now(*hub_, console_.console_id, picture.device_id);
        if (!sees || !picture.frame) return;
        add_picture(picture.frame);
    }

private:
    // What the console is shown of the lab, then what the broadcast kept for
    // it; the receiver moves to the broadcast's edge.
    void add_state(protocol::Role role, CatchUp occasion) {
        auto state = catch_console_up(*hub_, *events_, role, occasion);
        add_frame(std::move(state.snapshot));
        for (const auto& event : state.events) add(event);
        for (const auto& event : state.backlog) add(event);
    }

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
    std::shared_ptr<BroadcastReceiver<protocol::ConsoleEvent>> events_;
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

    Pusher pusher(hub, ws, console, sources.ready, sources.events);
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
                        pusher.event(*item);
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
