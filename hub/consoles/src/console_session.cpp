#include "kiv/hub/consoles/console_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/net/endpoint_text.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/shares/share_uploads.hpp"
#include "kiv/hub/classroom/slides.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/consoles/push_task.hpp"
#include "kiv/hub/consoles/sign_in.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

const log::Logger& console_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// What the reading loop and the deadline watch share; both run on the
// connection's strand.
struct SessionState {
    explicit SessionState(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool ended = false;
    bool timed_out = false;
    bool watch_done = false;
    Notify watch_finished;
    std::optional<std::chrono::steady_clock::time_point> signed_out_since;
};

bool is_signed_in(UserSlot& slot) {
    std::shared_lock lock(slot.user_lock);
    return slot.user.has_value();
}

// Waits for the notice or the time, whichever comes first. The timer rings
// the same notice, so nothing has to be broken off.
asio::awaitable<void> wait_at_most(Notify& notify, std::chrono::milliseconds limit) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(limit);
    auto rung = std::make_shared<bool>(false);
    timer->async_wait([timer, rung, &notify](boost::system::error_code ec) {
        if (!ec && !*rung) notify.notify();
    });
    co_await notify.async_wait(asio::as_tuple(asio::use_awaitable));
    *rung = true;
    timer->cancel();
}

// The sign-in deadline, watched also while a frame is handled: a console
// whose sign-in requests keep waiting for a PIN check must not outstay it.
// Each frame that arrives rings the timer, so the watch looks again at once
// at whether the console is signed in.
asio::awaitable<void> sign_in_deadline(std::shared_ptr<SessionState> state, std::shared_ptr<UserSlot> user,
                                       std::shared_ptr<WebSocket> ws, asio::ip::tcp::endpoint peer,
                                       OneshotSender<DeadlinePassed> signal, std::shared_ptr<PushFinished> push,
                                       std::chrono::milliseconds deadline, ConsoleTimes times) {
    struct Done {
        SessionState& s;
        ~Done() {
            s.watch_done = true;
            s.watch_finished.notify();
        }
    } done{*state};
    for (;;) {
        if (state->ended) co_return;
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point base = now;
        if (is_signed_in(*user)) {
            state->signed_out_since.reset();
        } else {
            if (!state->signed_out_since) state->signed_out_since = now;
            base = *state->signed_out_since;
            // Judged here rather than by how the timer ended: a flood of
            // frames may cancel every wait, but not the passing of time.
            if (now >= base + deadline) break;
        }
        state->timer.expires_at(base + deadline);
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    state->timed_out = true;
    console_log().info("console did not log in in time; closing it", {{"peer", endpoint_text(peer)}});
    signal.send(DeadlinePassed{});
    if (!push->done) co_await wait_at_most(push->notify, times.close_wait);
    // The pending read, or the request being handled, ends with the
    // connection.
    ws->abort();
}

}  // namespace

protocol::ConsoleEvent welcome_event(Hub& hub) {
    protocol::ConsoleEvent::Welcome welcome;
    welcome.protocol = protocol::console_protocol_version;
    welcome.lab_name = current_lab_name(hub);
    welcome.needs_setup = needs_setup(hub);
    welcome.lab_fingerprint = security::short_fingerprint(security::cert_fingerprint(hub.ca.cert_der));
    welcome.version = std::string(hub_version);
    return {std::move(welcome)};
}

asio::awaitable<void> console_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                      asio::ip::tcp::endpoint peer, std::optional<std::chrono::milliseconds> deadline,
                                      ConsoleTimes times) {
    const auto welcome = welcome_event(*hub);
    if (co_await send_event(*ws, welcome)) co_return;
    const auto peer_field = endpoint_text(peer);
    console_log().info("console connected", {{"peer", peer_field}});

    auto ex = co_await asio::this_coro::executor;
    ConsoleRecord console;
    console.user = std::make_shared<UserSlot>();
    // The push task's one wake-up, rung by each of its sources.
    auto ready = std::make_shared<Notify>();
    console.replies = std::make_shared<BoundedQueue<protocol::ConsoleEvent>>(ex, reply_queue_capacity, ready);
    console.pictures = std::make_shared<BoundedQueue<PcPicture>>(ex, picture_queue_capacity, ready);
    console.console_id = hub->connection_counter.fetch_add(1);
    console.peer = peer;
    hub->consoles.write([&](auto& consoles) { consoles[console.console_id] = console.user; });
    auto [signal, signal_receiver] = make_oneshot<DeadlinePassed>(ready);
    PushSources sources{ready, hub->events->subscribe(ready), hub->pictures->subscribe(ready),
                        std::move(signal_receiver)};
    auto finished = std::make_shared<PushFinished>();
    finished->ready = ready;
    start_connection_task(ws->executor(), console_push_task(hub, ws, console, std::move(sources), finished),
                           "console push task");

    auto state = std::make_shared<SessionState>(ws->executor());
    if (deadline) {
        start_connection_task(ws->executor(),
                           sign_in_deadline(state, console.user, ws, peer, std::move(signal), finished, *deadline,
                                            times),
                           "console sign-in deadline");
    } else {
        state->watch_done = true;
    }

    ReadPace pace(times.read_pace);
    for (;;) {
        // A request may have signed the console in or out.
        state->timer.cancel();
        auto frame = co_await ws->read();
        state->timer.cancel();
        if (frame.error) break;

        if (!frame.text) {
            auto check = hub->auth->signed_in_user(*console.user);
            if (!std::holds_alternative<SignedIn>(check)) break;
            // Never answered: what a frame achieves reaches the consoles
            // through the presenting and share events.
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.data.size());
            if (!bytes.empty() && bytes.front() == upload_frame_kind) {
                co_await receive_upload_piece(hub, console.console_id, bytes);
            } else {
                receive_slide(*hub, console.console_id, bytes);
            }
            continue;
        }
        if (frame.data.size() > console_text_max) break;
        if (!co_await keep_read_pace(*ws, pace)) break;
        auto message = protocol::parse_console_message(frame.data);
        if (!message) break;
        if (is_sign_in_request(*message)) {
            co_await handle_sign_in_request(hub, console, std::move(*message));
            continue;
        }

        auto check = hub->auth->signed_in_user(*console.user);
        if (std::holds_alternative<NotSignedIn>(check)) {
            {
                protocol::ConsoleEvent reply_event{protocol::ConsoleEvent::Error{std::string(protocol::log_in_first)}};
                co_await console.reply(std::move(reply_event));
            }
        } else if (std::holds_alternative<SessionEnded>(check)) {
            forget_console(*hub, console.console_id);
            {
                protocol::ConsoleEvent reply_event{protocol::ConsoleEvent::SignedOut{std::string(protocol::signed_out_reason)}};
                co_await console.reply(std::move(reply_event));
            }
        } else {
            co_await handle_console_request(hub, console, std::get<SignedIn>(check).user, std::move(*message));
        }
    }

    state->ended = true;
    state->timer.cancel();
    if (state->timed_out && !state->watch_done) {
        co_await wait_at_most(state->watch_finished, times.close_wait + std::chrono::milliseconds(500));
    }
    // Both tasks end by themselves: the push task woken now, the deadline
    // watch at its next wake-up; closing the socket ends a write in progress.
    finished->stop();
    ws->abort();
    forget_console(*hub, console.console_id);
    hub->consoles.write([&](auto& consoles) { consoles.erase(console.console_id); });
    console_log().info("console disconnected", {{"peer", peer_field}});
}

}  // namespace kiv::hub
