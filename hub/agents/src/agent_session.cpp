#include "kiv/hub/agents/agent_session.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/agent_messages.hpp"
#include "kiv/hub/agents/agent_outbound.hpp"
#include "kiv/hub/agents/agent_thumbnail.hpp"
#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/relock.hpp"
#include "kiv/hub/agents/renewal.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/core/wanted_state.hpp"
#include "kiv/hub/classroom/watching_state.hpp"
#include "kiv/protocol/protocol_version.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const log::Logger& session_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

asio::awaitable<void> write_reject(WebSocket& ws, std::string reason) {
    // Named before the co_await (the GCC 12 note at ConsoleRecord::reply).
    auto text = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Reject{std::move(reason)}});
    co_await ws.write_text(std::move(text));
}

// Decided once: a hello arrived, or something else (or the deadline) came
// first. Both sides run on the connection's strand.
struct HelloWait {
    bool decided = false;
    bool timed_out = false;
    // Ends the deadline early once the hello wait is decided. A task abort
    // would race the task's own end: Asio 1.81's co_spawn delivers a
    // cancellation through a pointer into the finished task's state.
    Notify decided_notify;
};

asio::awaitable<void> hello_deadline_task(std::shared_ptr<HelloWait> wait, std::shared_ptr<WebSocket> ws,
                                          std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto decided = wait->decided_notify.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(expired) || std::move(decided));
    if (wait->decided) co_return;
    wait->decided = true;
    wait->timed_out = true;
    auto reason = std::string(protocol::reject_expected_hello);
    co_await write_reject(*ws, std::move(reason));
    ws->abort();
}

// Drops a record (with its link) on the blocking pool's thread: a cell
// sender closing under its lock may otherwise resume a waiter inline on this
// io thread, which then waits for that same lock.
void drop_off_io(Hub& hub, std::optional<DeviceRecord> record) {
    if (!record) return;
    if (hub.blocking) {
        boost::asio::post(hub.blocking->executor(), [r = std::move(record)]() mutable { r.reset(); });
    }
}

// Still the connection's own certificate, under "store lock".
bool certificate_still_valid(Hub& hub, const std::string& fingerprint, const std::string& device_id) {
    auto found = device_for_cert(*hub.store, fingerprint);
    return found && *found && **found == device_id;
}

// What the receive loop keeps between frames.
struct ReadingState {
    std::string device_id;
    std::shared_ptr<AgentQueue> queue;
    bool web_checked = false;
    bool relock_done = false;
};

std::optional<protocol::AgentMessage::Hello> read_hello(const std::string& text) {
    auto message = protocol::parse_agent_message(text);
    if (!message) return std::nullopt;
    clean_pc_texts(*message);
    auto* hello = std::get_if<protocol::AgentMessage::Hello>(&message->value);
    if (!hello) return std::nullopt;
    return std::move(*hello);
}

// One frame after the hello; never waits. A renew message's request comes
// back for the session to answer, since a renewal may wait for the queue.
std::optional<std::string> take_frame(const std::shared_ptr<Hub>& hub, const asio::any_io_executor& ex,
                                      ReadingState& state, const WsFrame& frame) {
    const auto& device_id = state.device_id;
    if (!frame.text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data.data());
        take_thumbnail(*hub, device_id, std::span<const std::uint8_t>(bytes, frame.data.size()));
        return std::nullopt;
    }
    auto message = protocol::parse_agent_message(frame.data);
    if (!message) {
        session_log().warn("unreadable agent message", {{"device", device_id}, {"error", message.error().full_text()}});
        return std::nullopt;
    }
    if (auto* renew = std::get_if<protocol::AgentMessage::Renew>(&message->value)) return std::move(renew->csr_pem);
    clean_pc_texts(*message);
    handle_agent_message(*hub, device_id, *message);
    auto* reported = std::get_if<protocol::AgentMessage::State>(&message->value);
    if (!reported) return std::nullopt;
    if (!reported->state.locked && !state.relock_done && wanted_lock_for(*hub, device_id)) {
        state.relock_done = true;
        spawn_relock(ex, hub, device_id, state.queue);
    }
    if (!state.web_checked) {
        state.web_checked = true;
        if (wanted_web_for(*hub, device_id)) {
            spawn_reapply_web(ex, hub, device_id, state.queue, reported->state.internet_off, reported->state.blocked);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> register_pc(Hub& hub, protocol::DeviceInfo info, const AgentChannels& channels,
                                         const asio::ip::address& addr, protocol::FeatureSet features,
                                         const std::string& fingerprint) {
    const auto conn_id = hub.connection_counter.fetch_add(1);
    const auto now = hub.now_ms();
    if (auto saved = upsert_device_row(*hub.store, info, now); !saved) {
        session_log().warn("could not save PC: " + saved.error().full_text(), {{"device", info.id}});
    }
    DeviceRecord record;
    record.view = device_from_info(info, now);
    record.view.presence = protocol::Presence::online;
    record.view.last_seen = now;
    record.last_addr = addr;
    record.mac = info.mac;
    protocol::DeviceView view;
    std::optional<DeviceRecord> replaced;
    auto& classroom = classroom_state(hub);
    const bool registered = classroom.presentation.read([&](const std::optional<Presentation>& presentation) {
        channels.presentation->send(presentation_for_pc(presentation, info.id));
        return hub.devices.write([&](DeviceMap& devices) {
            // A removal that committed first wins: nothing is registered.
            if (!certificate_still_valid(hub, fingerprint, info.id)) return false;
            if (auto it = devices.find(info.id); it != devices.end()) {
                const auto& old = it->second.view;
                record.view.name = old.name;
                if (!info.hardware) record.view.hardware = old.hardware;
                if (!info.mac) record.mac = it->second.mac;
            }
            classroom.watching.read([&](const Watching& watching) {
                channels.watch->send(watch_wanted_for(hub, watching, info.id));
                if (auto grant = watching.grants.find(info.id); grant != watching.grants.end()) {
                    record.view.controlled_by = grant->second.by;
                }
            });
            AgentLink link;
            link.connection = conn_id;
            link.outgoing = channels.queue;
            link.watch = channels.watch;
            link.presentation = channels.presentation;
            link.features.insert(features.begin(), features.end());
            record.link = std::move(link);
            view = record.view;
            replaced = put_device(devices, std::move(record));
            return true;
        });
    });
    if (!registered) return std::nullopt;
    // The replaced record's link goes outside every lock and off this io
    // thread: closing its cells may resume the old outbound task inline.
    drop_off_io(hub, std::move(replaced));
    session_log().info("PC connected", {{"device", info.id}, {"host", info.hostname}});
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(view)}});
    return conn_id;
}

namespace {

// What the hello steps hand to the connected PC's receive loop.
struct Admitted {
    std::shared_ptr<AgentQueue> queue;
    WatchReceiver<std::optional<WatchWanted>> watch_receiver;
    WatchReceiver<std::optional<PresentationForPc>> presentation_receiver;
    std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked;
    std::uint64_t conn_id = 0;
    bool has_web = false;
    std::string hostname;
};

// The hello, its checks, the welcome and the registration as online; none
// when the connection ended or was rejected. A coroutine of its own, so the
// hello and welcome are gone from memory while the PC stays connected: an
// idle PC keeps only the receive loop's frame.
asio::awaitable<std::optional<Admitted>> admit_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                                       std::string device_id, std::string fingerprint,
                                                       asio::ip::address addr, AgentSessionTimes times) {
    auto ex = co_await asio::this_coro::executor;
    auto wait = std::make_shared<HelloWait>();
    start_connection_task(ex, hello_deadline_task(wait, ws, times.hello), "agent hello deadline");

    std::optional<protocol::AgentMessage::Hello> hello;
    bool waiting = true;
    bool deadline_answered = false;
    while (waiting) {
        auto frame = co_await ws->read();
        // Pings, pongs and binary frames do not count; the deadline stays.
        if (wait->decided) {
            deadline_answered = true;
            waiting = false;
        } else if (frame.error) {
            waiting = false;
        } else if (frame.text) {
            hello = read_hello(frame.data);
            waiting = false;
        }
    }
    if (deadline_answered) co_return std::nullopt;
    wait->decided = true;
    wait->decided_notify.notify();
    if (!hello) {
        auto reason = std::string(protocol::reject_expected_hello);
        co_await write_reject(*ws, std::move(reason));
        ws->abort();
        co_return std::nullopt;
    }
    if (hello->protocol != protocol::agent_protocol_version) {
        auto reason = protocol::reject_unsupported_protocol(hello->protocol);
        co_await write_reject(*ws, std::move(reason));
        ws->abort();
        co_return std::nullopt;
    }
    auto features = protocol::keep_features(hello->features);
    if (hello->device.hardware) hello->device.hardware = clean_hardware(*hello->device.hardware);
    if (hello->device.id != device_id) {
        auto reason = std::string(protocol::reject_certificate_of_another_pc);
        co_await write_reject(*ws, std::move(reason));
        ws->abort();
        co_return std::nullopt;
    }

    AgentChannels channels{std::make_shared<AgentQueue>(ex, agent_queue_capacity),
                           std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt),
                           std::make_shared<WatchSender<std::optional<PresentationForPc>>>(std::nullopt)};
    auto watch_receiver = channels.watch->subscribe();
    auto presentation_receiver = channels.presentation->subscribe();

    const protocol::HubMessage welcome{
        protocol::HubMessage::Welcome{protocol::agent_protocol_version, current_lab_name(*hub), hub->now_ms()}};
    auto welcome_text = protocol::serialize_hub_message(welcome);
    if (co_await ws->write_text(std::move(welcome_text))) {
        ws->abort();
        co_return std::nullopt;
    }
    const bool has_web = features.contains(protocol::feature_web);
    auto hostname = hello->device.hostname;

    auto queue = channels.queue;
    std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked = channels.watch;
    auto conn_id = register_pc(*hub, hello->device, channels, addr, features, fingerprint);
    // From here the record owns the cells; the session keeps only a sender of
    // the queue.
    channels.watch.reset();
    channels.presentation.reset();
    if (!conn_id) {
        auto reason = std::string(pc_removed_text);
        co_await write_reject(*ws, std::move(reason));
        std::string no_reason;
        co_await ws->close(1000, std::move(no_reason));
        ws->abort();
        co_return std::nullopt;
    }
    co_return Admitted{std::move(queue),  std::move(watch_receiver), std::move(presentation_receiver),
                       std::move(linked), *conn_id,                  has_web,
                       std::move(hostname)};
}

// The end of a connection that was registered: offline, unless a newer
// connection of the same PC took its place. Plain code, off the receive
// loop's frame.
void end_session(const std::shared_ptr<Hub>& hub, const std::string& device_id, std::uint64_t conn_id,
                 const std::string& hostname) {
    bool still_ours = false;
    std::optional<protocol::DeviceView> view;
    std::optional<DeviceRecord> gone_link;
    hub->devices.update(device_id, [&](DeviceRecord& record) {
        if (!record.link || record.link->connection != conn_id) return;
        still_ours = true;
        gone_link.emplace();
        gone_link->link = std::move(record.link);
        record.link.reset();
        record.picture.reset();
        record.view.presence = protocol::Presence::offline;
        view = record.view;
    });
    drop_off_io(*hub, std::move(gone_link));
    if (!still_ours) return;
    {
        auto lock = hub->store->lock();
        if (auto stmt = lock->prepare("UPDATE devices SET last_seen = ?1 WHERE id = ?2")) {
            if (auto done = stmt->bind(1, static_cast<std::int64_t>(view->last_seen)).bind(2, std::string_view(device_id)).run();
                !done) {
                session_log().warn("could not save when the PC was last seen", {{"device", device_id}});
            }
        }
    }
    session_log().info("PC disconnected", {{"device", device_id}, {"host", hostname}});
    broadcast_event(*hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(*view)}});
    // Only the session that still owned the link: a connection that
    // replaced this one keeps the PC's shares going.
    fail_shares_of_pc(*hub, device_id);
}

}  // namespace

asio::awaitable<void> agent_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws, std::string device_id,
                                    std::string fingerprint, asio::ip::address addr, AgentSessionTimes times) {
    auto admitted = co_await admit_session(hub, ws, device_id, fingerprint, addr, times);
    if (!admitted) co_return;
    auto ex = co_await asio::this_coro::executor;
    const auto conn_id = admitted->conn_id;
    auto queue = std::move(admitted->queue);
    const auto hostname = admitted->hostname;

    CertificateRenewal renewal(RenewingPc{device_id, std::move(fingerprint), hostname});
    renewal.open(*hub, *queue);

    auto end = std::make_shared<AgentLinkEnd>();
    start_connection_task(ex,
                          agent_outbound(queue, std::move(admitted->watch_receiver),
                                         std::move(admitted->presentation_receiver), ws, end,
                                         std::move(admitted->linked)),
                          "agent outbound task");
    const bool has_web = admitted->has_web;
    admitted.reset();

    ReadingState reading{device_id, queue, !has_web};
    ReadPace pace(times.read_pace);
    bool open = true;
    while (open) {
        auto frame = co_await ws->read();
        if (frame.error || end->outbound_done) {
            open = false;
        } else {
            auto renew_csr = take_frame(hub, ex, reading, frame);
            if (renew_csr) co_await renewal.take(hub, queue, std::move(*renew_csr));
            if (!co_await keep_read_pace(*ws, pace)) open = false;
        }
    }

    end->session_done = true;
    end->session_notify.notify();
    end_session(hub, device_id, conn_id, hostname);
    // The notice above ends the outbound task by itself, and the socket's
    // abort fails a write it may be in; no task abort races that end.
    ws->abort();
}

}  // namespace kiv::hub
