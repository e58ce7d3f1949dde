/*
 * Plays one PC towards the hub: it dials, says hello, waits for the welcome, then answers messages
 * and sends state, pictures and hand changes until the connection ends, and may dial again. The
 * coroutines share their state without locks because they run on one strand; stop and the hand
 * calls post themselves there. Incoming messages go from read_messages to handle, which acts or
 * queues frames in the connection's outbox. After the hello, write_frames alone sends them. When
 * reading ends, connect_once ends the connection and waits for its spawned tasks before run
 * decides what comes next.
 */
#include "kiv/sim_agent/sim_pc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <deque>
#include <random>

#include "kiv/common/log.hpp"
#include "kiv/protocol/json.hpp"
#include "kiv/sim_agent/ack_plan.hpp"
#include "kiv/sim_agent/agent_frames.hpp"
#include "kiv/security/security_error.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "kiv/sim_agent/update_mode.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

const kiv::log::Logger logger{"kiv_sim_agent"};

// The longest wait for the hub's first message after the hello.
constexpr std::chrono::seconds welcome_wait{15};
// Used after the hub's reject and after the PC's own close, so that a hub that does not finish
// closing cannot hold the PC up.
constexpr std::chrono::seconds close_wait{3};
// The hub gives a download 120 s from its turn; the turn may come later.
constexpr std::chrono::seconds update_download_wait{300};

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The table is indexed by the variant's position, so it must keep the order of HubMessage's
// alternatives: index 2 is "renew". An alternative added without a name here would read past the
// table.
std::string_view message_type(const protocol::HubMessage& message) {
    static constexpr std::string_view names[] = {"welcome", "command", "renew",  "certificate", "watch",
                                                 "input",   "reject",  "present", "files"};
    return names[message.value.index()];
}

// The protocol's own JSON of a value, as a JSON tree for an events line.
template <class T>
EventFields as_fields(const T& value) {
    // Parsing runs with exceptions off: text that is not JSON gives a discarded value instead of a
    // throw, which is why command_fields asks for an object first.
    return EventFields::parse(protocol::write_json(value), nullptr, false);
}

// A received command's line: its id, its name, and the action's own members
// (message, blank, text, url, op, on, sites, ...) so that tests can see
// exactly what arrived.
EventFields command_fields(const protocol::AgentCommand& command) {
    EventFields fields{{"type", "command"},
                       {"id", command.id},
                       {"action", protocol::action_kind_name(command.action)}};
    // The tree needs a name of its own because items() refers into it. Members that share a name
    // with type, id or action do not replace those already set.
    const EventFields action = as_fields(command.action);
    if (action.is_object())
        for (const auto& [key, value] : action.items())
            if (key != "kind" && !fields.contains(key)) fields[key] = value;
    return fields;
}

EventFields input_fields(const protocol::HubMessage::Input& input) {
    EventFields events = EventFields::array();
    for (const auto& event : input.events) events.push_back(as_fields(event));
    return EventFields{{"type", "input"}, {"events", std::move(events)}};
}

}  // namespace

// The state of one connection after its dial succeeded. Coroutines and completion handlers hold it
// by shared_ptr, so it outlasts the socket's closing until the last of them is done.
struct SimPc::Connection {
    struct Outgoing {
        enum class Kind { text, binary, close } kind = Kind::text;
        std::string text;
        std::vector<std::uint8_t> binary;
        std::string event;  // written to the events file once the frame is out
        EventFields fields;
    };

    Connection(std::shared_ptr<HubSocket> s, const asio::strand<asio::io_context::executor_type>& strand)
        : socket(std::move(s)), watchdog(socket), outbox_ready(strand), state_timer(strand), thumb_timer(strand),
          hand_timer(strand), tasks_done(strand) {}

    std::shared_ptr<HubSocket> socket;
    SocketWatchdog watchdog;
    // Frames leave in the order they were queued. A close goes through the same queue, so whatever
    // was queued before it is still sent.
    std::deque<Outgoing> outbox;
    // Works as a signal, not a clock: the writer waits with no real deadline, and cancelling the
    // timer wakes it.
    asio::steady_timer outbox_ready;
    asio::steady_timer state_timer;
    asio::steady_timer thumb_timer;
    asio::steady_timer hand_timer;
    asio::steady_timer tasks_done;
    // Timers of answers still held back, listed so that end() can wake them.
    std::vector<std::shared_ptr<asio::steady_timer>> late_timers;
    std::optional<protocol::ThumbnailWatch> watch;
    std::vector<std::weak_ptr<HubSocket>> downloads;  // closed with the connection
    // True while a picture waits in the outbox; it drops when the writer takes the picture out,
    // before the sending is finished.
    bool thumb_queued = false;
    // Goes to false once, in end(), and never back; a new dial makes a new Connection. Coroutines
    // look at it again after each timer wait.
    bool alive = true;
    // Counts the coroutines started by spawn that have not finished; connect_once may not return
    // before it is 0.
    unsigned tasks = 0;

    void queue(Outgoing item) {
        outbox.push_back(std::move(item));
        // If the writer is busy sending, the cancel wakes nobody, and that loses nothing: the
        // writer looks at the outbox before it waits, and both run on the strand.
        outbox_ready.cancel();
    }

    // Everything waiting on a timer wakes and finds the connection gone.
    void end() {
        // The flag must drop before the timers are cancelled, since the woken coroutines read it
        // to tell the end from an ordinary wake-up. Calling this twice is harmless: leave_agent
        // may come first and connect_once calls it again.
        alive = false;
        outbox_ready.cancel();
        state_timer.cancel();
        thumb_timer.cancel();
        hand_timer.cancel();
        // Cancelling only schedules the waiting coroutines, so answer_late cannot erase from this
        // list while the loop walks it.
        for (auto& timer : late_timers) timer->cancel();
        watchdog.disarm();
        beast::error_code ignored;
        // This closes the TCP socket under TLS and WebSocket without a goodbye; the pending read
        // then fails and read_messages returns.
        beast::get_lowest_layer(*socket).socket().close(ignored);
        for (auto& download : downloads)
            if (auto open = download.lock()) beast::get_lowest_layer(*open).socket().close(ignored);
    }
};

namespace {

// With a null key the PEM in the credentials is decoded; otherwise the given key is used. OpenSSL
// takes its own reference to it, so the caller may drop the key afterwards. The certificate is
// loaded first because the key is checked against it.
kiv::Result<security::TlsConfig> pc_tls_config_with(const PcCredentials& credentials, const PcKey* key) {
    auto config = security::client_config_for_lab(credentials.ca_pem);
    if (!config) return kiv::fail(config.error().context("could not set up TLS"));
    boost::system::error_code error;
    (*config)->use_certificate_chain(asio::buffer(credentials.cert_pem), error);
    if (error) return kiv::fail("the PC's certificate is unusable: " + error.message());
    if (key) {
        // Decoding a PEM key is most of a PC's set-up in OpenSSL 3.0: the
        // one already read is used again.
        if (SSL_CTX_use_PrivateKey((*config)->native_handle(), key->get()) != 1 ||
            SSL_CTX_check_private_key((*config)->native_handle()) != 1)
            return kiv::fail("the PC's key is unusable: " + security::openssl_error_text("it does not fit"));
    } else {
        (*config)->use_private_key(asio::buffer(credentials.key_pem), asio::ssl::context::pem, error);
        if (error) return kiv::fail("the PC's key is unusable: " + error.message());
    }
    return *config;
}

}  // namespace

kiv::Result<security::TlsConfig> pc_tls_config(const PcCredentials& credentials) {
    return pc_tls_config_with(credentials, nullptr);
}

kiv::Result<security::TlsConfig> pc_tls_config(const PcCredentials& credentials, const PcKey& key) {
    return pc_tls_config_with(credentials, &key);
}

kiv::Result<std::shared_ptr<SimPc>> SimPc::make(asio::io_context& io, std::shared_ptr<const FleetShared> shared,
                                                PcSetup setup) {
    // The key is decoded once here and serves both the certificate check and the TLS set-up. The
    // credentials are read before setup is moved into the new object.
    auto key = read_pc_key(setup.credentials.key_pem);
    if (!key) return kiv::fail(key.error().context("PC " + setup.device.id));
    if (auto checked = check_issued_certificate(setup.credentials.cert_pem, *key, setup.device.id,
                                                setup.credentials.ca_pem);
        !checked)
        return kiv::fail(checked.error().context("PC " + setup.device.id));
    auto tls = pc_tls_config(setup.credentials, *key);
    if (!tls) return kiv::fail(tls.error().context("PC " + setup.device.id));
    return std::shared_ptr<SimPc>(new SimPc(io, std::move(shared), std::move(setup), std::move(*tls)));
}

// The parameters are moved from early in this list, so state_ reads the members setup_ and shared_
// instead. Those must stay declared before it, because members are initialised in declaration
// order.
SimPc::SimPc(asio::io_context& io, std::shared_ptr<const FleetShared> shared, PcSetup setup, security::TlsConfig tls)
    : strand_(asio::make_strand(io)),
      shared_(std::move(shared)),
      setup_(std::move(setup)),
      tls_(std::move(tls)),
      state_(setup_.number, shared_->options.abilities),
      retry_timer_(strand_) {}

// The completion handler holds a shared_ptr to the PC, so the PC lives at least until run has
// ended. on_end is called on the strand, also when run ended by an exception. The PC must already
// be owned by a shared_ptr.
void SimPc::start(std::function<void()> on_end) {
    on_end_ = std::move(on_end);
    asio::co_spawn(strand_, run(), asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr error) {
                       if (error) logger.error("simulated PC ended by an exception", {{"pc", self->id()}});
                       if (self->on_end_) self->on_end_();
                   }));
}

void SimPc::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        // Set before anything is woken, so that whatever resumes sees it. If the PC is between its
        // dial and the welcome, none of the steps below reach that socket, and connect_once reads
        // the flag once the welcome is in.
        self->stopping_ = true;
        self->retry_timer_.cancel();
        // Set only while open_hub_socket runs; closing the socket makes that dial fail.
        if (self->connecting_) {
            beast::error_code ignored;
            beast::get_lowest_layer(*self->connecting_).socket().close(ignored);
        }
        for (auto& held : self->downloads_) {
            if (auto download = held.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(*download).socket().close(ignored);
            }
        }
        // An open connection is closed politely: the close frame waits behind the frames already
        // queued, and the watchdog limits how long the whole goodbye may take.
        if (auto connection = self->connection_; connection && connection->alive) {
            connection->queue({Connection::Outgoing::Kind::close, {}, {}, {}, {}});
            connection->watchdog.arm(Clock::now() + close_wait);
        }
    });
}

void SimPc::raise_hand(std::optional<std::string> note) {
    asio::post(strand_, [self = shared_from_this(), note = std::move(note)]() mutable {
        // Without a live connection the request is dropped, not kept for the next one.
        if (self->connection_ && self->connection_->alive) self->set_hand(self->connection_, true, std::move(note));
    });
}

void SimPc::lower_hand() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->connection_ && self->connection_->alive) self->set_hand(self->connection_, false, std::nullopt);
    });
}

// The dialling loop. Attempts follow each other with growing pauses until the PC is stopped,
// refused by the hub, or dropped or rejected without leave to come back.
asio::awaitable<void> SimPc::run() {
    std::minstd_rand jitter(std::random_device{}() ^ setup_.number);
    std::chrono::milliseconds backoff{200};
    while (!stopping_) {
        const unsigned welcomes_before = welcomes_;
        const End end = co_await connect_once();
        if (stopping_) break;
        // A welcome during the attempt shows that the hub is answering, so the pauses start from
        // the bottom again.
        if (welcomes_ != welcomes_before) backoff = std::chrono::milliseconds(200);
        // A refused upgrade or a reject is the hub's answer; only a failed
        // connection (the hub busy with handshakes, say) is tried again
        // without being asked to.
        if (end == End::refused) break;
        // End::failed passes this test whatever the options say. After an installed update the PC
        // dials again even when reconnect is off.
        if ((end == End::dropped || end == End::rejected) && !shared_->options.reconnect && !updated_) break;
        updated_ = false;
        // Up to half the pause is added at random, so PCs dropped together do not return together:
        // the first wait is 200 to 300 ms. The base then runs 400, 800, 1600, 3200 and stays at
        // 5000.
        const auto wait = backoff + std::chrono::milliseconds(jitter() % (backoff.count() / 2 + 1));
        retry_timer_.expires_after(wait);
        co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
}

asio::awaitable<SimPc::End> SimPc::connect_once() {
    auto& events = *shared_->events;
    const auto& options = shared_->options;
    // The TLS settings are read at each dial, so a renewed certificate takes effect here.
    auto socket = std::make_shared<HubSocket>(strand_, *tls_);
    connecting_ = socket;
    unsigned status = 0;
    auto opened = co_await open_hub_socket(*socket, options.hub_host, options.hub_port, "/agent", shared_->gate.get(),
                                           status);
    connecting_.reset();
    if (!opened) {
        // An answer that turned the upgrade down ends run, while other failures are tried again,
        // so the two are kept apart in the result and in the events.
        const bool refused = opened.error().has_kind(upgrade_refused_kind);
        EventFields fields{{"error", opened.error().full_text()}};
        if (status) fields["status"] = status;
        events.write(id(), refused ? "refused" : "connect_failed", fields);
        co_return refused ? End::refused : End::failed;
    }
    // A stop may arrive when the dial has already succeeded but this coroutine has not resumed
    // yet.
    if (stopping_) {
        beast::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
        co_return End::dropped;
    }

    auto connection = std::make_shared<Connection>(socket, strand_);
    // The hello goes out before anything else; nothing else writes yet.
    socket->text(true);
    const std::string hello = hello_frame(setup_.device, options.features);
    auto [hello_error, hello_size] = co_await socket->async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    if (hello_error) {
        events.write(id(), "closed", {{"reason", "could not send the hello: " + hello_error.message()}});
        // No task has been spawned before the welcome, so these early exits need not wait for any.
        connection->end();
        co_return End::failed;
    }
    events.write(id(), "hello_sent");

    connection->watchdog.arm(Clock::now() + welcome_wait);
    beast::flat_buffer buffer;
    auto [read_error, read_size] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    connection->watchdog.disarm();
    // The first message must be text and, as checked further down, a welcome or a reject; anything
    // else counts as a failed attempt.
    if (read_error || !socket->got_text()) {
        events.write(id(), "closed", {{"reason", read_error ? "no welcome: " + read_error.message()
                                                            : std::string("no welcome: a binary frame came first")}});
        connection->end();
        co_return End::failed;
    }
    auto first = protocol::parse_hub_message(beast::buffers_to_string(buffer.data()));
    if (!first) {
        events.write(id(), "unreadable", {{"error", first.error().full_text()}});
        connection->end();
        co_return End::failed;
    }
    if (auto* reject = std::get_if<protocol::HubMessage::Reject>(&first->value)) {
        events.write(id(), "reject", {{"reason", reject->reason}});
        // The hub closes after its reject; wait for that a moment.
        connection->watchdog.arm(Clock::now() + close_wait);
        for (;;) {
            beast::flat_buffer rest;
            auto [error, size] = co_await socket->async_read(rest, asio::as_tuple(asio::use_awaitable));
            if (error) break;
        }
        events.write(id(), "closed", {{"reason", "rejected"}});
        connection->end();
        co_return End::rejected;
    }
    auto* welcome = std::get_if<protocol::HubMessage::Welcome>(&first->value);
    if (!welcome) {
        events.write(id(), "closed", {{"reason", "the hub answered the hello with " + std::string(message_type(*first))}});
        connection->end();
        co_return End::failed;
    }
    // The first welcome leaves the state as it was made; only later ones count as coming back. run
    // compares the same counter to reset its pauses.
    if (welcomes_++ > 0) state_.reconnected(ComeBack{options.come_back_unlocked, options.come_back_open});
    EventFields connected{{"lab_name", welcome->lab_name},
                          {"hub_time", welcome->hub_time},
                          {"ack", ack_behaviour_text(setup_.ack)}};
    if (setup_.takes_files) connected["files"] = files_behaviour_text(setup_.files);
    events.write(id(), "connected", connected);

    // From here on the hand calls, file reports and stop can see the connection. Before the
    // welcome they find none.
    connection_ = connection;
    // Reports made while the PC was away go out first.
    for (auto& [frame, fields] : unsent_files_status_) queue_text(connection, std::move(frame), "files_status_sent", std::move(fields));
    unsent_files_status_.clear();
    // The reports queued above stand ahead of the first state frame in the outbox, whichever of
    // these coroutines gets to run first.
    spawn(connection, write_frames(connection));
    spawn(connection, report_state(connection));
    spawn(connection, send_thumbnails(connection));
    if (options.hand_every_ms) spawn(connection, move_hand(connection));
    // A stop that came after the dial found no connection_ to queue its close on, so it is done
    // here.
    if (stopping_) {
        connection->queue({Connection::Outgoing::Kind::close, {}, {}, {}, {}});
        connection->watchdog.arm(Clock::now() + close_wait);
    }

    // Reading runs in this coroutine rather than as a task, and its return is what ends the
    // connection.
    co_await read_messages(connection);

    connection->end();
    // The tasks use this PC's members and may still be in a read or a write that the closing has
    // just failed. Each finished task cancels the timer, and the count is then looked at again.
    while (connection->tasks > 0) {
        connection->tasks_done.expires_at(Clock::time_point::max());
        co_await connection->tasks_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Until this point connection_ can point to a connection that has ended, which is why other
    // methods test alive as well.
    connection_.reset();
    // The next connection starts with the hand down, as no lowering was sent for this one.
    hand_up_ = false;
    co_return End::dropped;
}

void SimPc::spawn(std::shared_ptr<Connection> connection, asio::awaitable<void> task) {
    // Counted before the start, so the count cannot touch 0 while a task is about to run. The
    // handler lowers it after an exception too; otherwise connect_once would wait for ever.
    ++connection->tasks;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_executor(strand_, [self = shared_from_this(), connection](std::exception_ptr error) {
                       if (error) logger.error("simulated PC task ended by an exception", {{"pc", self->id()}});
                       --connection->tasks;
                       connection->tasks_done.cancel();
                   }));
}

// Returns only when a read fails, which includes the hub's close. Binary frames and unreadable
// messages are written to the events and passed over.
asio::awaitable<void> SimPc::read_messages(std::shared_ptr<Connection> connection) {
    auto& events = *shared_->events;
    auto& socket = *connection->socket;
    for (;;) {
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            EventFields fields{{"reason", error == websocket::error::closed ? std::string("closed by the hub")
                                                                           : error.message()}};
            if (error == websocket::error::closed) fields["code"] = static_cast<unsigned>(socket.reason().code);
            // After a stop the event gives that as the reason, whatever the socket reported; a
            // close code already noted stays.
            if (stopping_) fields["reason"] = "stopped";
            events.write(id(), "closed", fields);
            co_return;
        }
        if (!socket.got_text()) {
            events.write(id(), "received", {{"type", "binary"}, {"bytes", size}});
            continue;
        }
        auto message = protocol::parse_hub_message(beast::buffers_to_string(buffer.data()));
        if (!message) {
            events.write(id(), "unreadable", {{"error", message.error().full_text()}});
            continue;
        }
        handle(connection, *message);
    }
}

void SimPc::handle(const std::shared_ptr<Connection>& connection, const protocol::HubMessage& message) {
    auto& events = *shared_->events;
    using M = protocol::HubMessage;
    if (auto* command = std::get_if<M::Command>(&message.value)) {
        events.write(id(), "received", command_fields(command->command));
        // Updates leave the common path because their manifest has to be checked before the
        // acknowledgement is chosen.
        if (auto* update = std::get_if<protocol::Action::Update>(&command->command.action.value)) {
            take_update(connection, command->command, *update);
            return;
        }
        const AckPlan plan = plan_ack(setup_.ack, command->command.id);
        if (!plan.ack) {
            events.write(id(), "ack_withheld", {{"id", command->command.id}});
        } else if (plan.delay.count() == 0) {
            answer(connection, command->command);
        } else {
            // The command is copied into the coroutine, since the message it belongs to is gone
            // when read_messages takes its next turn.
            spawn(connection, answer_late(connection, command->command));
        }
    } else if (auto* watch = std::get_if<M::Watch>(&message.value)) {
        EventFields fields{{"type", "watch"}, {"thumbnails", nullptr}, {"live", watch->live}, {"control", watch->control}};
        if (watch->thumbnails)
            fields["thumbnails"] = EventFields{{"every_ms", watch->thumbnails->every_ms}, {"width", watch->thumbnails->width}};
        events.write(id(), "received", fields);
        // A watch message replaces the earlier one completely; without thumbnails in it, pictures
        // asked for by the hub stop.
        connection->watch = watch->thumbnails;
        // Wakes send_thumbnails, which may be in the middle of an old interval or waiting without
        // one.
        connection->thumb_timer.cancel();
    } else if (auto* input = std::get_if<M::Input>(&message.value)) {
        events.write(id(), "received", input_fields(*input));
    } else if (auto* reject = std::get_if<M::Reject>(&message.value)) {
        events.write(id(), "reject", {{"reason", reject->reason}});
    } else if (std::holds_alternative<M::Renew>(message.value)) {
        events.write(id(), "received", {{"type", "renew"}});
        // Each renewal uses a new key. If making it fails, its error is handed to both results, so
        // a single test below covers all three steps.
        auto key = make_pc_key();
        auto key_pem = key ? pc_key_pem(*key) : kiv::Result<std::string>(kiv::fail(key.error()));
        auto csr = key ? make_csr_pem(*key, id()) : kiv::Result<std::string>(kiv::fail(key.error()));
        if (!key_pem || !csr) {
            events.write(id(), "renew_failed", {{"error", (!key_pem ? key_pem.error() : csr.error()).full_text()}});
            return;
        }
        // Kept aside until the certificate arrives; the credentials in use do not change yet. A
        // second renew message replaces this key.
        renew_key_pem_ = std::move(*key_pem);
        queue_text(connection, renew_frame(std::move(*csr)), "renew_sent", {});
    } else if (auto* certificate = std::get_if<M::Certificate>(&message.value)) {
        events.write(id(), "received", {{"type", "certificate"}});
        take_certificate(certificate->cert_pem);
    } else if (auto* files = std::get_if<M::Files>(&message.value)) {
        EventFields offered = EventFields::array();
        for (const auto& file : files->files)
            offered.push_back(EventFields{{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}});
        events.write(id(), "received",
                     {{"type", "files"}, {"share", files->share_id}, {"from", files->from}, {"files", offered}});
        // A PC that does not take files writes the offer to the events and does no more.
        if (setup_.takes_files) start_fetch(*files);
    } else {
        events.write(id(), "received", {{"type", message_type(message)}});
    }
}

void SimPc::send_files_status(const std::string& share, FilesReport report) {
    // The fields copy the error text before the frame takes it by move, so this order matters.
    EventFields fields{{"share", share}, {"status", protocol::text_of(report.status)}, {"error", nullptr}};
    if (report.error) fields["error"] = *report.error;
    std::string frame = files_status_frame(share, report.status, std::move(report.error));
    // Without a live connection the finished frame is stored, and connect_once sends it after the
    // next welcome.
    if (connection_ && connection_->alive) queue_text(connection_, std::move(frame), "files_status_sent", std::move(fields));
    else unsent_files_status_.emplace_back(std::move(frame), std::move(fields));
}

void SimPc::leave_agent() {
    // Ends the connection abruptly, with no close frame. To run this is a dropped connection, so
    // the reconnect option decides whether the PC returns.
    if (connection_ && connection_->alive) connection_->end();
}

void SimPc::answer(const std::shared_ptr<Connection>& connection, const protocol::AgentCommand& command) {
    const AckPlan plan = plan_ack(setup_.ack, command.id);
    // answer_late comes here after a wait, so both the plan and the connection are looked at
    // again.
    if (!plan.ack || !connection->alive) return;
    // The action takes effect before its acknowledgement is queued. For a lower-hand command with
    // the hand up, the hub gets the lowered hand first, then the acknowledgement, then a state
    // frame if the action changes state.
    if (plan.carry_out) {
        state_.carried_out(command.action, wall_ms());
        if (std::holds_alternative<protocol::Action::LowerHand>(command.action.value) && hand_up_)
            set_hand(connection, false, std::nullopt);
    }
    EventFields fields{{"id", plan.ack->command_id}, {"ok", plan.ack->ok}};
    if (plan.ack->error) fields["error"] = *plan.ack->error;
    queue_text(connection, ack_frame(*plan.ack), "ack_sent", fields);
    if (plan.carry_out && changes_state(command.action)) queue_state(connection);
}

asio::awaitable<void> SimPc::answer_late(std::shared_ptr<Connection> connection, protocol::AgentCommand command) {
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    // Listed so that end() can cut the wait short; the coroutine then finds alive false and sends
    // no answer.
    connection->late_timers.push_back(timer);
    timer->expires_after(plan_ack(setup_.ack, command.id).delay);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(connection->late_timers, timer);
    if (connection->alive) answer(connection, command);
}

void SimPc::queue_text(const std::shared_ptr<Connection>& connection, std::string text, std::string event,
                       EventFields fields) {
    connection->queue({Connection::Outgoing::Kind::text, std::move(text), {}, std::move(event), std::move(fields)});
}

void SimPc::queue_state(const std::shared_ptr<Connection>& connection) {
    // The report is taken when the frame is queued, so frames waiting ahead of it do not change
    // what it says.
    const auto report = state_.report(wall_ms());
    queue_text(connection, state_frame(report), "state_sent", {{"locked", report.locked},
                                                              {"internet_off", report.internet_off},
                                                              {"blocked", report.blocked}});
}

void SimPc::set_hand(const std::shared_ptr<Connection>& connection, bool up, std::optional<std::string> note) {
    // The flag follows what was queued, not what has been sent, so the next change is worked out
    // correctly while a frame still waits.
    hand_up_ = up;
    if (up) queue_text(connection, hand_raised_frame(std::move(note)), "hand_raised", {});
    else queue_text(connection, hand_lowered_frame(), "hand_lowered", {});
}

// Second half of a renewal: the certificate is joined with the key set aside by the renew message,
// checked, saved to the PC's folder, and only then put to use.
void SimPc::take_certificate(const std::string& cert_pem) {
    auto& events = *shared_->events;
    if (!renew_key_pem_) {
        events.write(id(), "renew_failed", {{"error", "a certificate the PC did not ask for"}});
        return;
    }
    PcCredentials renewed{*renew_key_pem_, cert_pem, setup_.credentials.ca_pem};
    // The pending key is used up by the first certificate, good or bad; after a failure the hub
    // has to start a new renewal.
    renew_key_pem_.reset();
    auto key = read_pc_key(renewed.key_pem);
    kiv::Status checked = key ? check_issued_certificate(cert_pem, *key, id(), renewed.ca_pem)
                              : kiv::Status(kiv::fail(key.error()));
    auto tls = checked ? pc_tls_config(renewed, *key) : kiv::Result<security::TlsConfig>(kiv::fail(checked.error()));
    // Saving comes before the change in memory: if it fails, the PC goes on with its old
    // credentials. The result goes into checked, so that the test below covers it.
    if (tls) checked = save_pc_credentials(setup_.folder, renewed);
    if (!tls || !checked) {
        events.write(id(), "renew_failed", {{"error", (!tls ? tls.error() : checked.error()).full_text()}});
        return;
    }
    setup_.credentials = std::move(renewed);
    // The open connection goes on as it is; the next dial or update download uses the new
    // settings.
    tls_ = std::move(*tls);
    events.write(id(), "renewed");
}

// Checks the update's manifest, chooses the acknowledgement, and starts the download only if the
// manifest passed and the plan says to carry the command out.
void SimPc::take_update(const std::shared_ptr<Connection>& connection, const protocol::AgentCommand& command,
                        const protocol::Action::Update& update) {
    auto& events = *shared_->events;
    const AckPlan plan = plan_ack(setup_.ack, command.id);
    auto manifest = check_update_command(shared_->options.update_keys, update);
    // Withholding comes first, so a manifest that fails its check gets no refusal either; it is
    // still not downloaded.
    if (!plan.ack) {
        events.write(id(), "ack_withheld", {{"id", command.id}});
    } else if (!manifest) {
        // Nothing is downloaded for an update the PC does not trust.
        const protocol::CommandAck refusal{command.id, false, manifest.error()};
        // A refusal goes out at once, even when the plan asks for a delay.
        queue_text(connection, ack_frame(refusal), "ack_sent",
                   {{"id", command.id}, {"ok", false}, {"error", manifest.error()}});
        return;
    } else if (plan.delay.count() == 0) {
        answer(connection, command);
    } else {
        spawn(connection, answer_late(connection, command));
    }
    // The ack goes first: the hub waits only 5 s for it, a download can take
    // far longer.
    if (manifest && plan.carry_out) spawn(connection, fetch_update(connection, std::move(*manifest)));
}

// Downloads over a second socket while the main connection goes on reading and writing.
asio::awaitable<void> SimPc::fetch_update(std::shared_ptr<Connection> connection, protocol::Manifest manifest) {
    auto& events = *shared_->events;
    const auto& options = shared_->options;
    auto socket = std::make_shared<HubSocket>(strand_, *tls_);
    // Listed so that ending the connection closes this socket too; otherwise connect_once would
    // have to wait for the whole download.
    connection->downloads.push_back(socket);
    UpdateDownload download;
    unsigned status = 0;
    const std::string path = "/update/" + manifest.sha256;
    auto opened = co_await open_hub_socket(*socket, options.hub_host, options.hub_port, path, shared_->gate.get(),
                                           status);
    if (!opened) {
        download.error = opened.error().full_text();
    } else {
        SocketWatchdog watchdog(socket);
        // Armed only after the socket is open, so the limit covers the transfer and not the dial.
        watchdog.arm(Clock::now() + update_download_wait);
        download = co_await receive_update(*socket, manifest);
        watchdog.disarm();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*socket).socket().close(ignored);
    EventFields fields{{"sha256", manifest.sha256},
                       {"bytes", download.bytes},
                       {"frames", download.frames},
                       {"ok", !download.error},
                       {"error", nullptr}};
    if (download.error) fields["error"] = *download.error;
    if (status) fields["status"] = status;
    events.write(id(), "update_downloaded", fields);
    // A connection that ended during the download installs nothing, even if all the bytes arrived.
    if (download.error || !options.install_updates || stopping_ || !connection->alive) co_return;
    // Installed: the PC comes back reporting the new version.
    setup_.device.agent_version = manifest.version;
    // Lets run dial once more although reconnect may be off; the next hello then carries the
    // version set above.
    updated_ = true;
    connection->queue({Connection::Outgoing::Kind::close, {}, {}, {}, {}});
    connection->watchdog.arm(Clock::now() + close_wait);
}

// The only coroutine that sends once the welcome is in. Beast allows one write at a time on a
// socket, so other code must use the outbox instead of writing itself.
asio::awaitable<void> SimPc::write_frames(std::shared_ptr<Connection> connection) {
    auto& events = *shared_->events;
    auto& socket = *connection->socket;
    while (connection->alive) {
        if (connection->outbox.empty()) {
            // A deadline that never comes: only queue() or end() wakes this wait, and the loop
            // then tests alive and the outbox again.
            connection->outbox_ready.expires_at(Clock::time_point::max());
            co_await connection->outbox_ready.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // The item moves into the coroutine because the write refers to its bytes until it is
        // done, while other code may add to the outbox.
        auto item = std::move(connection->outbox.front());
        connection->outbox.pop_front();
        if (item.kind == Connection::Outgoing::Kind::close) {
            co_await socket.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return;  // the reader sees the hub's close and ends the connection
        }
        beast::error_code error;
        if (item.kind == Connection::Outgoing::Kind::text) {
            socket.text(true);
            std::tie(error, std::ignore) =
                co_await socket.async_write(asio::buffer(item.text), asio::as_tuple(asio::use_awaitable));
        } else {
            socket.binary(true);
            // Cleared before the write, so one new picture may queue up while this one is on its
            // way, but not more.
            connection->thumb_queued = false;
            std::tie(error, std::ignore) =
                co_await socket.async_write(asio::buffer(item.binary), asio::as_tuple(asio::use_awaitable));
        }
        // The writer does not end the connection itself: closing the socket fails the pending
        // read, and connect_once then cleans up.
        if (error) {
            beast::error_code ignored;
            beast::get_lowest_layer(socket).socket().close(ignored);
            co_return;
        }
        // Events are written after a successful send, so the file lists what went out, not what
        // was merely queued.
        if (!item.event.empty()) events.write(id(), item.event, item.fields);
    }
}

asio::awaitable<void> SimPc::report_state(std::shared_ptr<Connection> connection) {
    queue_state(connection);
    const auto every = shared_->options.state_every_ms;
    // With an interval of 0 only the first state is sent from here; later ones follow from
    // commands that change the state.
    if (every == 0) co_return;
    while (connection->alive) {
        connection->state_timer.expires_after(std::chrono::milliseconds(every));
        co_await connection->state_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!connection->alive) co_return;
        queue_state(connection);
    }
}

// Sends pictures at the interval from the options or, without one, from the hub's latest watch.
// The settings are read afresh on each turn, so a changed watch needs no more than a wake-up.
asio::awaitable<void> SimPc::send_thumbnails(std::shared_ptr<Connection> connection) {
    const auto& options = shared_->options;
    if (!shared_->picture) co_return;  // only a caller-made FleetShared lacks one
    bool send_now = options.thumb_every_ms.has_value();
    while (connection->alive) {
        std::optional<std::uint32_t> every = options.thumb_every_ms;
        std::optional<ThumbSize> size = options.thumb_size;
        if (!every && connection->watch) {
            // An interval of 0 from the hub is raised to 1 ms, so there is a pause between
            // pictures.
            every = std::max<std::uint32_t>(connection->watch->every_ms, 1);
            if (!size) size = thumb_size_for_width(connection->watch->width);
        }
        if (!size) size = ThumbSize{480, 300};
        // Nobody wants pictures at the moment. The coroutine sleeps until handle cancels the timer
        // for a new watch or end() does.
        if (!every) {
            connection->thumb_timer.expires_at(Clock::time_point::max());
            co_await connection->thumb_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            send_now = true;  // a new watch: the first picture goes at once
            continue;
        }
        if (!send_now) {
            connection->thumb_timer.expires_after(std::chrono::milliseconds(*every));
            auto [error] = co_await connection->thumb_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!connection->alive) co_return;
            // Here an error means the timer was cancelled by a watch message. A newly watched PC
            // sends at once; with an interval from the options the wait simply starts over.
            if (error) {
                send_now = !options.thumb_every_ms && connection->watch.has_value();
                continue;  // the watch changed
            }
        }
        // Cleared before the test below, so that a skipped picture is followed by a full interval
        // and not by an endless loop.
        send_now = false;
        // A picture still waiting to go out is not joined by another.
        if (connection->thumb_queued) continue;
        connection->thumb_queued = true;
        const std::uint64_t taken_at = wall_ms();
        Connection::Outgoing item{Connection::Outgoing::Kind::binary, {},
                                  make_thumbnail_frame(taken_at, *size, *shared_->picture), "thumbnail_sent", {}};
        // The fields are filled in afterwards because the size is known only once the frame has
        // been made.
        item.fields = EventFields{{"bytes", item.binary.size()}, {"taken_at", taken_at}};
        connection->queue(std::move(item));
    }
}

// Runs only when hand_every_ms is set, so the value can be read without a test. The first change
// comes after one full interval.
asio::awaitable<void> SimPc::move_hand(std::shared_ptr<Connection> connection) {
    const auto every = std::chrono::milliseconds(*shared_->options.hand_every_ms);
    while (connection->alive) {
        connection->hand_timer.expires_after(every);
        co_await connection->hand_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!connection->alive) co_return;
        // The direction follows the shared flag, not a count of its own: if a command lowered the
        // hand meanwhile, the next turn raises it. The note goes along only when raising.
        set_hand(connection, !hand_up_, hand_up_ ? std::nullopt : shared_->options.hand_note);
    }
}

}  // namespace kiv::sim_agent
