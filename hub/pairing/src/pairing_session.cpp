/*
 * Runs the hub's side of pairing a PC over a WebSocket. The route accepts the upgrade and starts a
 * session, in which a reader coroutine queues frames while run_pairing takes them out under
 * deadlines. The steps are fixed: check the start message, take a place in the window, exchange
 * keys from the code, check the tag on the certificate request, get a decision, send the
 * certificate. A step that fails ends the session. Console handlers reach a waiting session
 * through the shared pairing state, which holds the sending end of its one-shot channel.
 */
#include "kiv/hub/pairing/pairing_session.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_window.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/pairing.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::PairReply;
using protocol::PairRequest;
namespace refusal = protocol::pairing_refusal;

namespace {

const log::Logger& pairing_log() {
    static const log::Logger logger{"kiv_hub::pairing"};
    return logger;
}

using Frames = BoundedQueue<WsFrame>;

// Reads every frame into the inbox, so the session can wait for a frame, a
// deadline and an admin's answer at once. Ends with the connection.
asio::awaitable<void> read_frames(std::shared_ptr<WebSocket> ws, std::shared_ptr<Frames> frames) {
    for (;;) {
        auto frame = co_await ws->read();
        // Read before the frame is moved away. The failed frame itself is still queued, so the
        // session learns of the connection's end as a frame with an error.
        const bool over = static_cast<bool>(frame.error);
        if (!co_await frames->send(std::move(frame)) || over) co_return;
    }
}

// The next frame of any kind, or none when the time ran out.
asio::awaitable<std::optional<WsFrame>> next_frame(Frames& frames, asio::steady_timer::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto frame_wait = frames.receive();
    // As a tuple, the timer's error code is a plain result. Thrown as an exception it would count
    // as a failed branch, and || waits for a branch that succeeds.
    auto timer_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first wait to succeed cancels the other; index 0 is the frame, index 1 the deadline.
    auto first = co_await (std::move(frame_wait) || std::move(timer_wait));
    if (first.index() != 0) co_return std::nullopt;
    auto frame = std::get<0>(std::move(first));
    if (!frame) co_return std::nullopt;
    co_return std::move(*frame);
}

// The next text frame read as a request; binary frames are skipped. None for
// the deadline, the connection ending or text that is no request.
asio::awaitable<std::optional<PairRequest>> next_request(Frames& frames, std::chrono::milliseconds limit) {
    // The deadline is fixed once for the whole loop, so skipped binary frames do not extend it:
    // with a limit of 10 s and a binary frame after 9 s, 1 s is left.
    const auto deadline = asio::steady_timer::clock_type::now() + limit;
    for (;;) {
        auto frame = co_await next_frame(frames, deadline);
        if (!frame || frame->error) co_return std::nullopt;
        if (!frame->text) continue;
        auto request = protocol::read_pair_request(frame->data);
        if (!request) co_return std::nullopt;
        co_return std::move(*request);
    }
}

// Every value handed to an awaited call here is a named one (the GCC 12
// note at ConsoleRecord::reply).
asio::awaitable<bool> send_reply(WebSocket& ws, const PairReply& reply) {
    std::string text = protocol::pair_reply_json(reply);
    const auto error = co_await ws.write_text(std::move(text));
    co_return !error;
}

asio::awaitable<bool> send_refused(WebSocket& ws, std::string reason) {
    const PairReply reply{PairReply::Refused{std::move(reason)}};
    co_return co_await send_reply(ws, reply);
}

bool window_is_fixed(Hub& hub) {
    return pairing_desk(hub).pairing.read(
        [](const PairingState& pairing) { return pairing.window && pairing.window->approves_by_itself; });
}

// What the session does until it ends; the caller closes the connection.
asio::awaitable<void> run_pairing(std::shared_ptr<Hub> hub, WebSocket& ws, Frames& frames, const std::string& addr,
                                  PairingTimes times) {
    const std::string not_valid(refusal::not_valid);
    auto first = co_await next_request(frames, times.start);
    auto* start = first ? std::get_if<PairRequest::Start>(&first->value) : nullptr;
    // No message in time, unreadable text, another kind of request and a bad start all get the
    // same refusal. No place has been taken yet, so none of them counts as a wrong code.
    if (!start || !start_is_valid(*start)) {
        co_await send_refused(ws, not_valid);
        co_return;
    }
    // What the PC calls itself reaches the logs, the consoles and hub.db.
    clean_device_info(start->device);
    const auto& device = start->device;
    // Checked before joining, so a known PC uses up neither a place nor one of the allowed wrong
    // codes.
    if (hub->devices.read([&](const DeviceMap& devices) { return device_known(devices, device.id); })) {
        pairing_log().info("pairing refused: this PC is already in the lab",
                           {{"addr", addr}, {"host", device.hostname}});
        std::string reason(refusal::already_in_lab);
        co_await send_refused(ws, std::move(reason));
        co_return;
    }
    std::string code;
    std::optional<std::string> closed;
    // The outcome is copied out under the lock and the refusal sent afterwards, so the lock is not
    // held across a network write.
    pairing_desk(*hub).pairing.write([&](PairingState& pairing) {
        auto joined = join_pairing_window(pairing, hub->now_ms());
        if (joined) {
            code = std::move(*joined);
        } else {
            closed = std::string(joined.error());
        }
    });
    if (closed) {
        co_await send_refused(ws, std::move(*closed));
        co_return;
    }
    // From here the attempt holds a place; it ends wrong unless the tag checks.
    PairingAttempt attempt(hub);
    pairing_log().info("pairing attempt", {{"addr", addr}, {"host", device.hostname}});

    auto [exchange, message] = security::pairing_start(code);
    // start_is_valid has already decoded this same text, which is why the result is dereferenced
    // below without a check.
    const auto peer = from_hex(start->pake);
    auto keys = security::pairing_finish(std::move(exchange), *peer);
    if (!keys) {
        // Ended by hand before the refusal is sent, so the place is free again while a slow PC is
        // still taking the reply.
        attempt.end(false);
        co_await send_refused(ws, not_valid);
        co_return;
    }
    const auto& ca_der = hub->ca.cert_der;
    // The tag is made with the exchanged keys, so a PC that used the same code can check that this
    // CA certificate comes from the hub it is pairing with.
    const auto ca_tag = security::pairing_tag(*keys, security::ca_certificate_label, ca_der);
    const PairReply challenge{PairReply::Challenge{to_hex(message), hub->ca.cert_pem, to_hex(ca_tag)}};
    // Returning here leaves the attempt open, and its destructor then counts it as a wrong code.
    if (!co_await send_reply(ws, challenge)) co_return;

    auto second = co_await next_request(frames, times.csr);
    auto* csr = second ? std::get_if<PairRequest::Csr>(&second->value) : nullptr;
    if (!csr) co_return;  // the attempt ends wrong as it goes
    const auto request_der = tagged_request_der(csr->csr_pem);
    const auto tag = from_hex(csr->tag);
    // The order matters: request and tag are dereferenced only once both are known to exist, and a
    // tag of another length fails before the comparison. A malformed request or tag therefore
    // counts as a wrong code as well.
    const bool right = request_der && tag && tag->size() == security::PairingTag{}.size() &&
                       security::verify_pairing_tag(*keys, security::certificate_request_label, *request_der, *tag);
    // Ended before the wait for an admin, so a PC waiting up to ten minutes does not keep one of
    // the ten places.
    attempt.end(right);
    if (!right) {
        pairing_log().info("pairing code did not match", {{"addr", addr}});
        std::string reason(refusal::wrong_code);
        co_await send_refused(ws, std::move(reason));
        co_return;
    }
    // Only the tagged request goes on, as a PEM of its own.
    const auto csr_pem = security::to_pem("CERTIFICATE REQUEST", *request_der);

    // Stays empty when the approval time runs out or the channel ends without an answer.
    std::optional<PairingDecision> decision;
    // Asked now and not at joining, so the window counts as it stands at this moment. If it has
    // been closed meanwhile, the PC goes to an admin.
    if (window_is_fixed(*hub)) {
        auto admitted = admit_pc(*hub, device, csr_pem);
        decision = admitted ? PairingDecision{std::move(*admitted), std::nullopt}
                            : PairingDecision{std::nullopt, admitted.error().full_text()};
    } else {
        // The sender goes into the shared waiting list and the receiver stays here. Destroying the
        // receiver is how this session withdraws its request: the next pairing view drops the
        // entry, and an admin's answer finds it no longer waiting.
        auto [answer_tx, answer_rx] = make_oneshot<PairingDecision>();
        {
            WaitingPc waiting{protocol::PairingRequestView{new_command_id(), device.hostname, device.os, device.mac,
                                                           device.hardware, hub->now_ms()},
                              device, csr_pem, std::move(answer_tx)};
            // Copied first, because the whole entry is moved into the map below.
            auto id = waiting.view.id;
            pairing_desk(*hub).pairing.write(
                [&](PairingState& pairing) { pairing.waiting.insert_or_assign(std::move(id), std::move(waiting)); });
        }
        broadcast_pairing(*hub);
        // Taken before the waiting reply is sent, so time spent on that write counts towards the
        // approval limit.
        const auto deadline = asio::steady_timer::clock_type::now() + times.approval;
        const PairReply waiting_reply{PairReply::Waiting{}};
        if (!co_await send_reply(ws, waiting_reply)) {
            { auto dropped = std::move(answer_rx); }
            // The receiver has to be gone by now, since the view built for this broadcast leaves
            // out PCs by that sign.
            broadcast_pairing(*hub);
            co_return;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        auto frame_wait = frames.receive();
        auto answer_wait = answer_rx.recv();
        auto timer_wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The index follows the order of the operands: 0 is a frame from the PC, 1 the admin's
        // answer, 2 the deadline.
        auto first_event = co_await (std::move(frame_wait) || std::move(answer_wait) || std::move(timer_wait));
        if (first_event.index() == 0) {
            // The PC spoke, closed or failed while waiting: the request goes.
            { auto dropped = std::move(answer_rx); }
            broadcast_pairing(*hub);
            co_return;
        }
        if (first_event.index() == 1) {
            auto answer = std::get<1>(std::move(first_event));
            if (answer) decision = std::move(*answer);
        }
        // Out of the next pairing view from here on.
        { auto dropped = std::move(answer_rx); }
    }

    // A refusal text from the admin or from a failed admission goes to the PC as it is; with no
    // decision at all it is told that approval did not come in time.
    if (!decision || !decision->cert_pem) {
        std::string reason = decision && decision->refused ? std::move(*decision->refused)
                                                           : std::string(refusal::not_approved_in_time);
        co_await send_refused(ws, std::move(reason));
        co_return;
    }
    // The tag covers the DER form, as with the CA certificate and the request, while the PC is
    // sent the PEM text.
    auto cert_der = security::load_certificate_pem(*decision->cert_pem);
    if (!cert_der) {
        std::string reason = cert_der.error().full_text();
        co_await send_refused(ws, std::move(reason));
        co_return;
    }
    pairing_log().info("PC paired", {{"host", device.hostname}, {"device", device.id}});
    const auto issued_tag = security::pairing_tag(*keys, security::issued_certificate_label, *cert_der);
    const PairReply approved{PairReply::Approved{*decision->cert_pem, to_hex(issued_tag)}};
    co_await send_reply(ws, approved);
}

}  // namespace

bool start_is_valid(const PairRequest::Start& start) {
    if (start.protocol != protocol::agent_protocol_version) return false;
    const auto& pake = start.pake;
    // Length is checked before decoding, so oversized text is never decoded. The limit of 8,192
    // characters stands for 4,096 bytes; 8,193 fails as odd and 8,194 as too long.
    if (pake.size() % 2 != 0 || pake.size() > pake_hex_max) return false;
    if (!from_hex(pake)) return false;
    return is_valid_pc_id(start.device.id);
}

std::optional<security::Der> tagged_request_der(std::string_view csr_pem) {
    // The parser's error is dropped here; the session tells the PC only that the code was wrong.
    auto der = security::load_certificate_request_pem(csr_pem);
    if (!der) return std::nullopt;
    return std::move(*der);
}

}  // namespace kiv::hub

namespace kiv::hub {

asio::awaitable<void> pairing_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws, asio::ip::address addr,
                                      PairingTimes times) {
    auto ex = co_await asio::this_coro::executor;
    // Room for one frame, so a PC that sends faster than the session reads cannot pile up frames
    // in memory.
    auto frames = std::make_shared<Frames>(ex, 1);
    // The reader shares ownership of the socket and the queue, because it may finish after this
    // coroutine has returned.
    auto reader = start_connection_task(ex, read_frames(ws, frames), "pairing reader");
    const std::string addr_text = addr.to_string();
    // The attempt lives inside this call, so its place is given back before the closing handshake
    // starts.
    co_await run_pairing(hub, *ws, *frames, addr_text, times);
    frames->close();
    std::string no_reason;
    // 1000 is the normal closure code, used after refusals too: the outcome is told by the reply
    // sent before, not by the code.
    co_await ws->close(1000, std::move(no_reason));
    // Aborting the socket ends the reader's read; the reader then ends by
    // itself (aborting a task that is just finishing is not safe).
    ws->abort();
    (void)reader;
}

RouteHandler pair_route(std::shared_ptr<Hub> hub, PairingTimes times) {
    // Hub and times are captured by value, since the handler is called long after pair_route has
    // returned.
    return [hub, times](const HttpRequest& request, const ConnectionInfo& info,
                        const PathParams&) -> asio::awaitable<RouteAnswer> {
        if (auto refused = websocket_upgrade_refusal(request)) co_return std::move(*refused);
        const auto addr = unmapped(info.addr.address());
        Upgrade upgrade;
        upgrade.read_message_max = pair_message_max;
        upgrade.on_upgraded = [hub, times, addr](std::unique_ptr<WebSocket> ws) {
            if (!ws) return;
            // Fetched before the pointer is moved from on the next line. The socket becomes shared
            // because the session and its reader both hold it.
            auto ex = ws->executor();
            std::shared_ptr<WebSocket> shared(std::move(ws));
            start_connection_task(ex, pairing_session(hub, shared, addr, times), "pairing session");
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    };
}

}  // namespace kiv::hub
