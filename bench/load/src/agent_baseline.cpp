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
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/hub_link.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;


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

std::optional<std::vector<std::uint8_t>> console_picture_frame(std::string_view device_id,
                                                                std::span<const std::uint8_t> agent_frame) {
    // The PC's frame: tag, version, then time taken, sides, format, picture.
    constexpr std::size_t agent_header = 15;
    if (agent_frame.size() <= agent_header || agent_frame[0] != 0x54 || agent_frame[1] != 1) return std::nullopt;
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
    bool writing = false;
    bool closed = false;
};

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
    std::vector<std::unique_ptr<Context>> ios;
    std::atomic<std::size_t> next_io{0};
    std::optional<asio::ip::tcp::acceptor> agents;
    std::optional<asio::ip::tcp::acceptor> consoles;
    std::shared_ptr<BaselineTls> tls;
    std::vector<std::thread> threads;
    std::vector<pthread_t> handles;

    std::mutex watchers_lock;
    std::multimap<std::string, std::weak_ptr<ConsoleSide>, std::less<>> watchers;

    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> unreadable{0};
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> dropped{0};
};

namespace {

using State = AgentBaseline::State;

asio::awaitable<void> drain(std::shared_ptr<State> state, std::shared_ptr<ConsoleSide> console) {
    boost::system::error_code error;
    console->ws.binary(true);
    while (!console->queue.empty() && !console->closed) {
        const Frame frame = console->queue.front();
        co_await console->ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
        console->queue.pop_front();
        if (error) {
            console->closed = true;
            break;
        }
        state->relayed += frame->size();
    }
    console->queue.clear();
    console->writing = false;
}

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
            if (console->queue.size() >= console_queue_limit) {
                ++state->dropped;
                return;
            }
            console->queue.push_back(frame);
            if (console->writing) return;
            console->writing = true;
            asio::co_spawn(console->ws.get_executor(), drain(state, console), asio::detached);
        });
    }
}

asio::awaitable<void> agent_session(asio::ip::tcp::socket tcp, std::shared_ptr<State> state) {
    sim_agent::HubSocket ws(beast::tcp_stream(std::move(tcp)), *state->tls->server);
    boost::system::error_code error;
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    ws.read_message_max(sim_agent::max_hub_message_bytes);
    ws.auto_fragment(false);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    // The hello names the PC; the welcome lets it start reporting.
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    buffer.clear();
    if (hello.is_discarded() || !hello.is_object() || hello.value("type", "") != "hello") co_return;
    std::string device_id;
    if (auto device = hello.find("device"); device != hello.end() && device->is_object())
        device_id = device->value("id", "");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string welcome = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Welcome{
        protocol::agent_protocol_version, "Computer Lab 1", static_cast<std::uint64_t>(now.count())}});
    ws.text(true);
    co_await ws.async_write(asio::buffer(welcome), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;

    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        const auto data = buffer.cdata();
        const auto* bytes = static_cast<const char*>(data.data());
        if (ws.got_text()) {
            const auto message = nlohmann::json::parse(bytes, bytes + data.size(), nullptr, false);
            if (message.is_discarded()) ++state->unreadable;
            else if (message.is_object() && message.value("type", "") == "state") ++state->reports;
        } else if (auto frame = console_picture_frame(
                       device_id, {reinterpret_cast<const std::uint8_t*>(bytes), data.size()})) {
            relay(state, device_id, std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame)));
        }
        buffer.consume(buffer.size());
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
            if (it->second.lock() == console) it = state->watchers.erase(it);
            else ++it;
        }
    }
}

template <class Session>
asio::awaitable<void> accept_loop(std::shared_ptr<State> state, asio::ip::tcp::acceptor& acceptor, Session session) {
    for (;;) {
        boost::system::error_code error;
        auto& io = *state->ios[state->next_io++ % state->ios.size()];
        asio::ip::tcp::socket socket(io);
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) break;
        if (error) continue;
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, session(std::move(socket), state), asio::detached);
    }
}

boost::system::error_code listen(asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code error;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
}

}  // namespace

Result<std::unique_ptr<AgentBaseline>> AgentBaseline::start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                            std::optional<std::string> cpus) {
    std::unique_ptr<AgentBaseline> server(new AgentBaseline());
    auto state = std::make_shared<State>();
    state->tls = std::move(tls);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) state->ios.push_back(std::make_unique<State::Context>(1));
    auto& first = *state->ios.front();
    state->agents.emplace(first);
    state->consoles.emplace(first);
    if (auto error = listen(*state->agents)) return fail("the baseline could not listen for PCs: " + error.message());
    if (auto error = listen(*state->consoles))
        return fail("the baseline could not listen for consoles: " + error.message());
    asio::co_spawn(first, accept_loop(state, *state->agents, agent_session), asio::detached);
    asio::co_spawn(first, accept_loop(state, *state->consoles, console_session), asio::detached);
    for (auto& io : state->ios) {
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
double AgentBaseline::cpu_seconds() const { return threads_cpu_seconds(state_->handles); }

}  // namespace kiv::bench
