/*
 * Accepts simulated PCs over TLS WebSockets and consoles over plain WebSockets on loopback, with
 * just enough of a hub to be compared with one. A PC says hello, gets a welcome and is listed;
 * from then on its picture frames go through relay() to the consoles watching it, and its text
 * feeds the report count and the command under way. Each connection stays on one io_context run by
 * one thread, so its queue and flags need no lock, and other threads reach it by posting to its
 * executor. What crosses threads is either atomic or behind one of the three mutexes in State.
 * command_round() runs on the caller's thread, posts a command to the listed PCs and sleeps until
 * each has answered or gone.
 */
#include "kiv/bench/agent_baseline.hpp"

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/bench/bare_tls_stream.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/hub_link.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;


// Adds up the threads' own CPU clocks, so 2 s and 500,000,000 ns on one thread count as 2.5. A
// thread whose clock cannot be read adds nothing. The handles must belong to threads not yet
// joined.
double threads_cpu_seconds(std::span<const pthread_t> threads) {
    double seconds = 0;
    for (const auto thread : threads) {
        clockid_t clock{};
        timespec spent{};
        if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &spent) != 0) continue;
        seconds += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return seconds;
}

// Puts the PC's id between the two leading bytes and the rest of the frame, as one length byte and
// then the text. With the id "pc-07", a 100-byte PC frame becomes 3 + 5 + 98 = 106 bytes.
std::optional<std::vector<std::uint8_t>> console_picture_frame(std::string_view device_id,
                                                                std::span<const std::uint8_t> agent_frame) {
    // The PC's frame: tag, version, then time taken, sides, format, picture.
    constexpr std::size_t agent_header = 15;
    // A frame of exactly 15 bytes is a header with no picture and is refused too.
    if (agent_frame.size() <= agent_header || agent_frame[0] != 0x54 || agent_frame[1] != 1) return std::nullopt;
    // The length travels in one byte, so the limit of 64 also keeps the cast below from losing
    // bits. A PC whose hello gave no id ends here with each of its pictures.
    if (device_id.empty() || device_id.size() > 64) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(3 + device_id.size() + agent_frame.size() - 2);
    out.push_back(0x54);
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(device_id.size()));
    out.insert(out.end(), device_id.begin(), device_id.end());
    out.insert(out.end(), agent_frame.begin() + 2, agent_frame.end());
    return out;
}

namespace {

// A member's text, or empty when it is missing or not text.
std::string_view text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    // The view points into the JSON object, so it must not outlive it.
    return found->get_ref<const std::string&>();
}

}  // namespace

// Follows one command through two messages: first the ack carrying its id, then the next state
// report. It returns true once, on that report. A non-empty command_id means an answer is still
// awaited, and agent_session() relies on this when a PC disconnects.
bool CommandAnswer::take(const nlohmann::json& message) {
    if (command_id.empty() || !message.is_object()) return false;
    const auto type = text_member(message, "type");
    if (!acked) {
        const auto ack = message.find("ack");
        if (type != "ack" || ack == message.end() || !ack->is_object() || text_member(*ack, "command_id") != command_id)
            return false;
        acked = true;
        const auto answered_ok = ack->find("ok");
        // A missing or non-boolean "ok" counts as a refusal, but the PC still goes on to the
        // second step and is counted as having answered.
        ok = answered_ok != ack->end() && answered_ok->is_boolean() && answered_ok->get<bool>();
        return false;
    }
    // State reports that come before the ack never get this far, so a periodic report already on
    // its way cannot complete the command. After the ack, the first one does, whatever it
    // contains.
    if (type != "state") return false;
    command_id.clear();
    return true;
}

namespace {

// A console that keeps more pictures than this waiting is behind; the next
// ones are dropped for it, as the hub drops for a lagging console. Above a
// picture for each PC a console may watch, so that a burst of every PC's
// picture at once is passed on whole.
constexpr std::size_t console_queue_limit = 1024;

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ConsoleSide {
    explicit ConsoleSide(asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<Frame> queue;  // on the connection's thread
    // True from the moment a drain() is started until it has emptied the queue, so that at most
    // one write is under way on the socket.
    bool writing = false;
    bool closed = false;
};

// One PC's connection, reached by a lock round from the driver's thread
// through posts to the connection's own thread.
struct PcLink {
    explicit PcLink(asio::any_io_executor e) : executor(std::move(e)) {}
    virtual ~PcLink() = default;
    // Starts writing the outbox, on the connection's thread.
    virtual void start_writing(const std::shared_ptr<PcLink>& self) = 0;

    // Copied out of the socket, so the driver's thread can post to it without touching the stream.
    asio::any_io_executor executor;
    std::string device_id;  // from its hello, before it is listed
    std::deque<std::shared_ptr<const std::string>> outbox;  // on the connection's thread, as the rest
    bool writing = false;
    bool closed = false;
    // Set by a task posted from command_round() and advanced by read_pc(), both on the
    // connection's thread.
    CommandAnswer answer;
};

// Declared ahead because start_writing() names write_commands(), whose parameter is this very
// type.
template <class Socket>
struct PcLinkOn;

template <class Socket>
asio::awaitable<void> write_commands(std::shared_ptr<PcLinkOn<Socket>> pc);

// The connection's WebSocket over Asio's TLS stream or the bare one.
template <class Socket>
struct PcLinkOn : PcLink {
    // The base is built first, so the executor is read before the socket is moved into the stream.
    // The remaining arguments are whatever TLS context the stream type takes.
    template <class... Args>
    explicit PcLinkOn(asio::ip::tcp::socket tcp, Args&&... args)
        : PcLink(tcp.get_executor()), ws(std::move(tcp), std::forward<Args>(args)...) {}
    // The coroutine gets its own shared pointer, which keeps the link alive through a write even
    // if the session ends meanwhile. The cast holds because self is this same object.
    void start_writing(const std::shared_ptr<PcLink>& self) override {
        asio::co_spawn(executor, write_commands(std::static_pointer_cast<PcLinkOn>(self)), asio::detached);
    }
    Socket ws;
};

using AsioTlsLink = PcLinkOn<sim_agent::HubSocket>;
using BareTlsLink = PcLinkOn<websocket::stream<BareTlsStream>>;

}  // namespace

struct AgentBaseline::State {
    // One context per thread, as the hub serves its PCs: a connection lives
    // on one thread and needs no strand.
    // shutdown() ends the coroutines left when the threads stop, and with
    // them their sockets; they hold this state, so nothing else would.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        using asio::execution_context::shutdown;
    };
    // Declared first and so destroyed last: acceptors and sockets held by the members below refer
    // to these contexts.
    std::vector<std::unique_ptr<Context>> ios;
    // Shared by both accept loops, so PCs and consoles take turns on the same threads.
    std::atomic<std::size_t> next_io{0};
    std::optional<asio::ip::tcp::acceptor> agents;
    std::optional<asio::ip::tcp::acceptor> consoles;
    std::shared_ptr<BaselineTls> tls;
    std::vector<std::thread> threads;
    std::vector<pthread_t> handles;

    std::mutex watchers_lock;
    // Several consoles may watch one PC, and one console many PCs. The weak pointers do not keep a
    // finished console alive, and the transparent comparison lets relay() look up a string_view
    // without building a string.
    std::multimap<std::string, std::weak_ptr<ConsoleSide>, std::less<>> watchers;

    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> unreadable{0};
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> dropped{0};

    std::mutex pcs_lock;
    std::vector<std::shared_ptr<PcLink>> pcs;  // said hello, still connected

    // The lock round under way: PCs that answered whole, of them with ok,
    // and PCs that went away before they answered.
    std::mutex round_lock;
    // Guarded by round_lock together with the three counts below. There is one set of counts, so
    // only one command_round() may run at a time.
    std::condition_variable round_changed;
    std::size_t answered = 0;
    std::size_t answered_ok = 0;
    std::size_t lost = 0;

    // Called on connection threads, once for each PC of a round. Callers pass ok as false when the
    // PC is gone, which keeps answered_ok within answered.
    void count_answer(bool ok, bool gone) {
        std::lock_guard guard(round_lock);
        if (gone) ++lost;
        else ++answered;
        if (ok) ++answered_ok;
        round_changed.notify_all();
    }
};

namespace {

using State = AgentBaseline::State;

// Writes the console's queue one frame at a time and ends when it is empty. Between the last look
// at the queue and clearing the writing flag nothing suspends, so a frame posted to this thread
// cannot slip in and be left without a writer.
asio::awaitable<void> drain(std::shared_ptr<State> state, std::shared_ptr<ConsoleSide> console) {
    boost::system::error_code error;
    console->ws.binary(true);
    while (!console->queue.empty() && !console->closed) {
        const Frame frame = console->queue.front();
        co_await console->ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
        // The frame leaves the queue only after its write, so the one being written still counts
        // toward console_queue_limit.
        console->queue.pop_front();
        if (error) {
            console->closed = true;
            break;
        }
        // Counted per console and only after a successful write: a 1,000-byte frame delivered to
        // four consoles adds 4,000.
        state->relayed += frame->size();
    }
    console->queue.clear();
    console->writing = false;
}

// Runs on the PC's thread. It collects the consoles under the lock and posts after releasing it,
// so sessions adding or removing watchers wait only for the lookup. All consoles share the one
// frame, with no copy of the picture.
void relay(const std::shared_ptr<State>& state, std::string_view device_id, const Frame& frame) {
    std::vector<std::shared_ptr<ConsoleSide>> targets;
    {
        std::lock_guard guard(state->watchers_lock);
        auto [first, last] = state->watchers.equal_range(device_id);
        for (auto it = first; it != last; ++it) {
            if (auto console = it->second.lock()) targets.push_back(std::move(console));
        }
    }
    for (auto& console : targets) {
        // The console's own thread takes it from here.
        asio::post(console->ws.get_executor(), [state, console, frame] {
            if (console->closed) return;
            // With 1,024 frames waiting, the newest one is dropped and those already queued stay.
            if (console->queue.size() >= console_queue_limit) {
                ++state->dropped;
                return;
            }
            console->queue.push_back(frame);
            if (console->writing) return;
            // Set before the coroutine is spawned, so the next frame posted here joins the queue
            // and does not start a second writer.
            console->writing = true;
            asio::co_spawn(console->ws.get_executor(), drain(state, console), asio::detached);
        });
    }
}

// The counterpart of drain() for commands to a PC. The shared pointer passed in keeps the link,
// and so the stream, alive across each write.
template <class Socket>
asio::awaitable<void> write_commands(std::shared_ptr<PcLinkOn<Socket>> pc) {
    boost::system::error_code error;
    while (!pc->outbox.empty() && !pc->closed) {
        const auto frame = pc->outbox.front();
        pc->ws.text(true);
        co_await pc->ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
        pc->outbox.pop_front();
        // The rest of the outbox is discarded. A round under way hears of the loss only when the
        // read loop ends and agent_session() counts the PC as gone.
        if (error) break;
    }
    pc->outbox.clear();
    pc->writing = false;
}

// Reads until the connection fails or closes. Text that does not parse is counted and skipped;
// binary that is no valid picture frame is skipped without a count.
template <class Socket>
asio::awaitable<void> read_pc(std::shared_ptr<State> state, std::shared_ptr<PcLinkOn<Socket>> pc) {
    auto& ws = pc->ws;
    const std::string device_id = pc->device_id;
    boost::system::error_code error;
    beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        const auto data = buffer.cdata();
        const auto* bytes = static_cast<const char*>(data.data());
        if (ws.got_text()) {
            const auto message = nlohmann::json::parse(bytes, bytes + data.size(), nullptr, false);
            if (message.is_discarded()) {
                ++state->unreadable;
            } else {
                // Every state report counts here, including the one that completes a command in
                // the next line.
                if (message.is_object() && text_member(message, "type") == "state") ++state->reports;
                if (pc->answer.take(message)) state->count_answer(pc->answer.ok, false);
            }
        } else if (auto frame = console_picture_frame(
                       device_id, {reinterpret_cast<const std::uint8_t*>(bytes), data.size()})) {
            relay(state, device_id, std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame)));
        }
        // A read appends to the buffer, so without this the next message would be parsed with the
        // previous one in front of it.
        buffer.consume(buffer.size());
    }
}

// The WebSocket upgrade over a link whose TLS handshake is done; none when
// it fails.
template <class Link>
asio::awaitable<std::shared_ptr<Link>> accept_upgrade(std::shared_ptr<Link> pc) {
    boost::system::error_code error;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    // Reads the HTTP request itself and hands it to async_accept(), so this step is the same code
    // for both TLS streams.
    co_await beast::http::async_read(pc->ws.next_layer(), buffer, request,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return nullptr;
    co_await pc->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return nullptr;
    co_return pc;
}

// TLS and the WebSocket upgrade; none when either fails.
asio::awaitable<std::shared_ptr<AsioTlsLink>> open_pc(asio::ip::tcp::socket tcp, const State& state,
                                                      const AsioTlsLink*) {
    // The unnamed pointer parameter is never read; its type alone picks this overload or the one
    // for the bare stream.
    auto pc = std::make_shared<AsioTlsLink>(std::move(tcp), *state.tls->server);
    boost::system::error_code error;
    co_await pc->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                 asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return nullptr;
    co_return co_await accept_upgrade(std::move(pc));
}

asio::awaitable<std::shared_ptr<BareTlsLink>> open_pc(asio::ip::tcp::socket tcp, const State& state,
                                                      const BareTlsLink*) {
    auto pc = std::make_shared<BareTlsLink>(std::move(tcp), state.tls->server->native_handle());
    boost::system::error_code error;
    co_await pc->ws.next_layer().async_handshake(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return nullptr;
    co_return co_await accept_upgrade(std::move(pc));
}

// Takes a PC from handshake to disconnect. Any failure before it is listed just ends the
// coroutine, which drops the link and its socket.
template <class Link>
asio::awaitable<void> agent_session(asio::ip::tcp::socket tcp, std::shared_ptr<State> state) {
    auto pc = co_await open_pc(std::move(tcp), *state, static_cast<const Link*>(nullptr));
    if (!pc) co_return;
    auto& ws = pc->ws;
    ws.read_message_max(sim_agent::max_hub_message_bytes);
    ws.auto_fragment(false);
    boost::system::error_code error;

    // The hello names the PC; the welcome lets it start reporting.
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // The first message must be a hello. One without a device id is still let in, under an empty
    // id.
    if (hello.is_discarded() || !hello.is_object() || text_member(hello, "type") != "hello") co_return;
    if (auto device = hello.find("device"); device != hello.end() && device->is_object())
        pc->device_id = std::string(text_member(*device, "id"));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string welcome = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Welcome{
        protocol::agent_protocol_version, "Computer Lab 1", static_cast<std::uint64_t>(now.count())}});
    ws.text(true);
    co_await ws.async_write(asio::buffer(welcome), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    {
        // Listed only after the welcome is written, so no command write can overlap it, and only
        // after device_id has its final value, which other threads then read without a lock on the
        // link.
        std::lock_guard guard(state->pcs_lock);
        state->pcs.push_back(pc);
    }
    co_await read_pc(state, pc);
    // Tasks that command_round() posted but that have not run yet see this flag and count the PC
    // as gone themselves.
    pc->closed = true;
    {
        std::lock_guard guard(state->pcs_lock);
        std::erase(state->pcs, pc);
    }
    // Still owing an answer: counting the loss now lets the round end at once, not at its
    // deadline. This code and the posted task share one thread, so a PC is counted by one of them,
    // not both.
    if (!pc->answer.command_id.empty()) {
        pc->answer.command_id.clear();
        state->count_answer(false, true);
    }
}

asio::awaitable<void> console_session(asio::ip::tcp::socket tcp, std::shared_ptr<State> state) {
    auto console = std::make_shared<ConsoleSide>(std::move(tcp));
    boost::system::error_code error;
    console->ws.read_message_max(1'638'400);  // the console endpoint's limit
    console->ws.auto_fragment(false);  // one frame per message, as the hub writes
    co_await console->ws.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const std::string welcome = R"({"type":"welcome"})";
    console->ws.text(true);
    co_await console->ws.async_write(asio::buffer(welcome), asio::redirect_error(asio::use_awaitable, error));
    // Remembers which entries this console added, to find them again when it leaves.
    std::vector<std::string> watching;
    beast::flat_buffer buffer;
    while (!error) {
        co_await console->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        const auto data = buffer.cdata();
        const auto* bytes = static_cast<const char*>(data.data());
        const auto message = nlohmann::json::parse(bytes, bytes + data.size(), nullptr, false);
        buffer.consume(buffer.size());
        if (message.is_discarded() || !message.is_object() || message.value("type", "") != "watch") continue;
        const auto devices = message.find("devices");
        if (devices == message.end() || !devices->is_array()) continue;
        // No co_await follows while the lock is held. A suspension here could resume with the
        // mutex still taken and stall this thread's other connections.
        std::lock_guard guard(state->watchers_lock);
        for (const auto& id : *devices) {
            if (!id.is_string()) continue;
            watching.push_back(id.get<std::string>());
            state->watchers.emplace(watching.back(), console);
        }
    }
    console->closed = true;
    std::lock_guard guard(state->watchers_lock);
    for (const auto& id : watching) {
        auto [first, last] = state->watchers.equal_range(id);
        for (auto it = first; it != last;) {
            // Erases only this console's entries and leaves other watchers of the same PC. Erasing
            // from a multimap leaves the other iterators valid, so last still marks the end.
            if (it->second.lock() == console) it = state->watchers.erase(it);
            else ++it;
        }
    }
}

template <class Session>
asio::awaitable<void> accept_loop(std::shared_ptr<State> state, asio::ip::tcp::acceptor& acceptor, Session session) {
    for (;;) {
        boost::system::error_code error;
        // The turn is taken when the accept starts, not when someone connects. With three
        // contexts, the PC loop's first accept uses 0, the console loop's uses 1, and the next
        // accept of either uses 2.
        auto& io = *state->ios[state->next_io++ % state->ios.size()];
        asio::ip::tcp::socket socket(io);
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        // Reported when the acceptor is closed or cancelled. Other errors concern a single
        // attempt, so the loop goes on.
        if (error == asio::error::operation_aborted) break;
        if (error) continue;
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        auto executor = socket.get_executor();
        // The session runs on the context the socket was made with, while accepting stays on the
        // first one.
        asio::co_spawn(executor, session(std::move(socket), state), asio::detached);
    }
}

boost::system::error_code listen(asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code error;
    // Port 0 lets the system choose a free port, which agent_port() and console_port() read back.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
}

}  // namespace

Result<std::unique_ptr<AgentBaseline>> AgentBaseline::start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                            std::optional<std::string> cpus, PcTls pc_tls) {
    std::unique_ptr<AgentBaseline> server(new AgentBaseline());
    auto state = std::make_shared<State>();
    state->tls = std::move(tls);
    // Zero threads still gives one. The hint of 1 tells Asio that a single thread runs each
    // context, which the lock-free connection state depends on.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) state->ios.push_back(std::make_unique<State::Context>(1));
    auto& first = *state->ios.front();
    state->agents.emplace(first);
    state->consoles.emplace(first);
    if (auto error = listen(*state->agents)) return fail("the baseline could not listen for PCs: " + error.message());
    if (auto error = listen(*state->consoles))
        return fail("the baseline could not listen for consoles: " + error.message());
    if (pc_tls == PcTls::bare)
        asio::co_spawn(first, accept_loop(state, *state->agents, agent_session<BareTlsLink>), asio::detached);
    else
        asio::co_spawn(first, accept_loop(state, *state->agents, agent_session<AsioTlsLink>), asio::detached);
    asio::co_spawn(first, accept_loop(state, *state->consoles, console_session), asio::detached);
    for (auto& io : state->ios) {
        // The work guard keeps run() from returning while a context has no connection yet.
        state->threads.emplace_back([cpus, &io = *io, guard = asio::make_work_guard(*io)] {
            name_baseline_thread();
            if (cpus) pin_thread(*cpus);
            io.run();
        });
        state->handles.push_back(state->threads.back().native_handle());
    }
    server->state_ = state;
    return server;
}

// The order matters: once the threads are joined nothing else touches the connections, so
// acceptors and suspended coroutines can be taken down from this thread. State is still held here,
// so every context exists while each is shut down.
AgentBaseline::~AgentBaseline() {
    for (auto& io : state_->ios) io->stop();
    for (auto& thread : state_->threads) thread.join();
    boost::system::error_code ignored;
    state_->agents->close(ignored);
    state_->consoles->close(ignored);
    for (auto& io : state_->ios) io->shutdown();
}

std::uint16_t AgentBaseline::agent_port() const { return state_->agents->local_endpoint().port(); }
std::uint16_t AgentBaseline::console_port() const { return state_->consoles->local_endpoint().port(); }
std::uint64_t AgentBaseline::state_reports() const { return state_->reports.load(); }
std::uint64_t AgentBaseline::unreadable() const { return state_->unreadable.load(); }
std::uint64_t AgentBaseline::relayed_bytes() const { return state_->relayed.load(); }
std::uint64_t AgentBaseline::dropped_pictures() const { return state_->dropped.load(); }
// The total since the threads started; the cost of one stretch is the difference between two
// readings.
double AgentBaseline::cpu_seconds() const { return threads_cpu_seconds(state_->handles); }

// Counts PCs that have their welcome, the same list from which command_round() picks its targets.
std::size_t AgentBaseline::connected_pcs() const {
    std::lock_guard guard(state_->pcs_lock);
    return state_->pcs.size();
}

// Sends one command frame to every target and returns the time until the last answer, or an error
// if a target is absent, leaves or is late.
Result<AgentBaseline::Round> AgentBaseline::command_round(const std::string& frame, const std::string& command_id,
                                                          const std::vector<std::string>& targets,
                                                          std::chrono::steady_clock::time_point deadline) {
    if (command_id.empty()) return fail("a lock round needs a command id");
    // A set, so a target named twice is expected to answer once.
    const std::set<std::string, std::less<>> wanted(targets.begin(), targets.end());
    std::vector<std::shared_ptr<PcLink>> pcs;
    {
        std::lock_guard guard(state_->pcs_lock);
        for (const auto& pc : state_->pcs)
            if (wanted.contains(pc->device_id)) pcs.push_back(pc);
    }
    // With 38 of 40 found this reports "2 of 40". Two connections under one id also fail the
    // comparison, and the min() then keeps the unsigned subtraction from wrapping.
    if (pcs.size() != wanted.size())
        return fail(std::to_string(wanted.size() - std::min(wanted.size(), pcs.size())) + " of " +
                    std::to_string(wanted.size()) + " PCs of the lock are not connected to the baseline");
    {
        // Must come before the first post, since an answer may arrive while later PCs are still
        // being posted to.
        std::lock_guard guard(state_->round_lock);
        state_->answered = 0;
        state_->answered_ok = 0;
        state_->lost = 0;
    }
    auto shared_frame = std::make_shared<const std::string>(frame);
    const auto started = std::chrono::steady_clock::now();
    for (auto& pc : pcs) {
        asio::post(pc->executor, [state = state_, pc, shared_frame, command_id] {
            if (pc->closed) {
                state->count_answer(false, true);
                return;
            }
            // Put in place before the frame is queued, so the ack cannot arrive ahead of the id it
            // is matched against.
            pc->answer = CommandAnswer{command_id};
            pc->outbox.push_back(shared_frame);
            if (pc->writing) return;
            pc->writing = true;
            pc->start_writing(pc);
        });
    }
    std::unique_lock guard(state_->round_lock);
    // Lost PCs count toward the end of the wait as well, so one disconnect does not hold the round
    // until its deadline.
    const bool whole = state_->round_changed.wait_until(
        guard, deadline, [&] { return state_->answered + state_->lost >= pcs.size(); });
    const auto took = std::chrono::steady_clock::now() - started;
    if (!whole)
        return fail("only " + std::to_string(state_->answered) + " of " + std::to_string(pcs.size()) +
                    " PCs answered the baseline's command in time");
    if (state_->lost > 0)
        return fail(std::to_string(state_->lost) + " PCs went away during the baseline's command round");
    // A refusal is an answer: three PCs of which one said no give 3 answered and 2 with ok.
    return Round{took, pcs.size(), state_->answered_ok};
}

}  // namespace kiv::bench
