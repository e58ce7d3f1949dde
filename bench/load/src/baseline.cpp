/*
 * Measures what loopback TCP, TLS and WebSocket cost by themselves, with an in-memory handshake
 * timer, an echo server, a sink that counts or stores uploads, and a fleet of echo clients. The
 * servers and the fleet each keep an io_context, its threads and their results in a State.
 * Coroutines carry the traffic there, while the caller's thread starts work and reads or waits for
 * results. The echo side may run several threads and so gives each connection a strand; the sink
 * has one thread and needs none. On destruction the io_context is stopped and its threads joined
 * before the State goes.
 */
#include "kiv/bench/baseline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "kiv/common/hex.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/hub_link.hpp"
#include "kiv/sim_agent/sim_pc.hpp"

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Linux allows a thread name 15 characters; this one has 12.
void name_baseline_thread() { pthread_setname_np(pthread_self(), "kiv-baseline"); }

// Restricts the calling thread to a list of single CPUs and inclusive ranges: "0,4-6" sets 0, 4, 5
// and 6. The list has to be well formed, because std::stoi throws on text that is not a number. On
// Linux, threads created afterwards by this thread inherit the set.
void pin_thread(const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(cpus);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const auto dash = part.find('-');
        const int first = std::stoi(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The certificate is issued and the server's setup built from the one authority loaded for
// hub_data, so the steps depend on each other in this order and the first failure ends the call.
// The result is shared because servers and their sessions each hold on to it.
Result<std::shared_ptr<BaselineTls>> baseline_tls(const std::filesystem::path& hub_data) {
    auto ca = security::load_or_create_lab_ca(hub_data, "Computer Lab 1");
    if (!ca) return fail(ca.error().context("could not read the fixture's lab authority"));
    auto cert = security::issue_hub_certificate(*ca);
    if (!cert) return fail(cert.error());
    auto server = security::agent_server_config(*ca, cert->cert_pem, cert->key_pem);
    if (!server) return fail(server.error());
    auto tls = std::make_shared<BaselineTls>();
    tls->server = std::move(*server);
    return tls;
}

// Gives the mean CPU time of one handshake in microseconds, with client and server both on this
// thread. The client's setup is built before the clock starts; creating and freeing the two SSL
// objects is inside the measured part. rounds has to be above zero, as the total is divided by it.
Result<double> openssl_handshake_us(const BaselineTls& tls, const sim_agent::PcCredentials& pc, unsigned rounds) {
    auto client = sim_agent::pc_tls_config(pc);
    if (!client) return fail(client.error());
    timespec start{};
    timespec end{};
    // The thread's CPU clock leaves out time spent off the processor and the work of other
    // threads.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (unsigned round = 0; round < rounds; ++round) {
        SSL* server = SSL_new(tls.server->native_handle());
        SSL* peer = SSL_new((*client)->native_handle());
        BIO* server_bio = nullptr;
        BIO* peer_bio = nullptr;
        // What one end of the pair writes the other end reads, so no socket takes part. Size 0
        // selects OpenSSL's default buffer.
        BIO_new_bio_pair(&server_bio, 0, &peer_bio, 0);
        // SSL_set_bio takes over the BIO, and passing the same one for reading and writing uses up
        // a single reference. SSL_free therefore releases it, and no BIO_free follows.
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_bio(peer, peer_bio, peer_bio);
        SSL_set_accept_state(server);
        SSL_set_connect_state(peer);
        (void)security::use_hub_server_name(peer);
        bool server_done = false;
        bool peer_done = false;
        // The two ends take turns, the client first because it sends the opening message.
        // WANT_READ means that an end waits for the other's turn; any other error stops the round.
        // The limit of 20 ends a pair that makes no progress.
        for (int step = 0; step < 20 && !(server_done && peer_done); ++step) {
            if (!peer_done) {
                const int rc = SSL_do_handshake(peer);
                if (rc == 1) peer_done = true;
                else if (SSL_get_error(peer, rc) != SSL_ERROR_WANT_READ) break;
            }
            if (!server_done) {
                const int rc = SSL_do_handshake(server);
                if (rc == 1) server_done = true;
                else if (SSL_get_error(server, rc) != SSL_ERROR_WANT_READ) break;
            }
        }
        // Both are freed before the outcome is checked, so the failing return leaks nothing.
        SSL_free(server);
        SSL_free(peer);
        if (!server_done || !peer_done) return fail("the in-memory TLS handshake did not complete");
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    // The nanosecond part may be negative and still come out right: from 1.9 s to 2.1 s it is 1 +
    // (100,000,000 - 900,000,000) / 1e9 = 0.2 s. Over 100 rounds that gives 2,000 microseconds
    // each.
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    return seconds * 1e6 / rounds;
}

// ---- echo server ----

struct EchoServer::State {
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::shared_ptr<BaselineTls> tls;
    // Zero leaves every session an echo, whatever path it asked for.
    std::uint64_t share_bytes = 0;
    std::vector<std::thread> threads;
};

namespace {

// The same bytes a share download sends, with nothing read from a disk:
// what the link and TLS alone allow.
asio::awaitable<void> send_share_bytes(sim_agent::HubSocket& ws, std::uint64_t bytes) {
    // The largest message sent: 600,000 bytes go out as 262,144, 262,144 and 75,712. Each message
    // reuses the one buffer, which works because a write is awaited before the next begins.
    constexpr std::size_t frame = 262'144;
    std::vector<std::uint8_t> buffer(frame, 0x5a);
    boost::system::error_code error;
    ws.binary(true);
    for (std::uint64_t left = bytes; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, frame));
        co_await ws.async_write(asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        left -= n;
    }
    co_await ws.async_close(websocket::close_code::none, asio::redirect_error(asio::use_awaitable, error));
}

// Serves one connection: TLS handshake, HTTP request, WebSocket accept, then either the share
// bytes or echoes until the client leaves. tls is taken by value so that the coroutine keeps the
// context alive as long as the stream built on it. An error at any step ends the coroutine, and
// the socket closes with it.
asio::awaitable<void> echo_session(asio::ip::tcp::socket tcp, std::shared_ptr<BaselineTls> tls,
                                   std::uint64_t share_bytes) {
    sim_agent::HubSocket ws(beast::tcp_stream(std::move(tcp)), *tls->server);
    boost::system::error_code error;
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    ws.read_message_max(4 * 1024 * 1024);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    // The request is read here and not inside async_accept, because its path decides below between
    // share and echo.
    co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    if (share_bytes > 0 && request.target().starts_with("/share/")) {
        ws.auto_fragment(false);  // one frame per message, as the hub's upgraded sockets
        co_await send_share_bytes(ws, share_bytes);
        // Wait for the client's answer to the close.
        while (!error) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        co_return;
    }
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        // The reply goes out as text or binary just as the message came in.
        ws.binary(ws.got_binary());
        co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        // async_read appends to the buffer, so without this the next echo would repeat the
        // previous message. It has to wait for the write, which sends straight from the buffer.
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<EchoServer::State> state) {
    for (;;) {
        boost::system::error_code error;
        // The strand keeps the handlers of one connection from running on two threads at once,
        // while different connections still run in parallel.
        asio::ip::tcp::socket socket(asio::make_strand(state->io));
        co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        // Closing the acceptor ends the wait with this error and so the loop. Any other error
        // concerns a single attempt, and accepting goes on.
        if (error == asio::error::operation_aborted) break;
        if (error) continue;
        // Without no_delay, small replies could be held back for an acknowledgement, and the echo
        // times would show that wait.
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        // Taken before the call, because arguments are evaluated in no fixed order and the socket
        // may already have been moved from.
        auto executor = socket.get_executor();
        asio::co_spawn(executor, echo_session(std::move(socket), state->tls, state->share_bytes), asio::detached);
    }
}

}  // namespace

Result<std::unique_ptr<EchoServer>> EchoServer::start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                      std::optional<std::string> cpus, std::uint64_t share_bytes) {
    std::unique_ptr<EchoServer> server(new EchoServer());
    auto state = std::make_shared<State>();
    state->tls = std::move(tls);
    state->share_bytes = share_bytes;
    boost::system::error_code error;
    // Port 0 lets the system pick a free one, which port() reports. The socket listens before
    // start() returns, so a client may connect at once.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error) state->acceptor.bind(endpoint, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail("the echo server could not listen: " + error.message());
    asio::co_spawn(state->io, accept_loop(state), asio::detached);
    for (unsigned i = 0; i < threads; ++i) {
        // Each thread gets the whole CPU list, so the threads share that set and are not tied to
        // one CPU apiece.
        state->threads.emplace_back([state, cpus] {
            name_baseline_thread();
            if (cpus) pin_thread(*cpus);
            state->io.run();
        });
    }
    server->state_ = state;
    return server;
}

EchoServer::~EchoServer() {
    asio::post(state_->io, [state = state_.get()] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    // stop() makes run() return even while sessions still wait for traffic; without it the joins
    // below could block for as long as a client stays.
    state_->io.stop();
    for (auto& thread : state_->threads) thread.join();
}

std::uint16_t EchoServer::port() const { return state_->acceptor.local_endpoint().port(); }

// ---- sink ----

// The file, the hash and what is in them, on the sink's one thread.
struct StoredUpload {
    SinkStore store;
    // Together with the null hash this marks what is not yet acquired, so the destructor can also
    // clean up after a start that failed halfway.
    int fd = -1;
    EVP_MD_CTX* hash = nullptr;
    // Counts file bytes alone, without the head of each frame.
    std::uint64_t written = 0;
    ~StoredUpload() {
        if (fd >= 0) ::close(fd);
        EVP_MD_CTX_free(hash);
    }
};

struct SinkServer::State {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    // Atomic because the sink's thread adds to it while callers read it from theirs.
    std::atomic<std::uint64_t> bytes{0};
    // Empty when the sink only counts. Once the thread runs, nothing else touches it, so it needs
    // no lock.
    std::unique_ptr<StoredUpload> upload;
    // Guards result, which the sink's thread writes and callers read.
    std::mutex result_lock;
    std::optional<Result<std::string>> result;  // set once, when stored or failed
    std::thread thread;
};

namespace {

constexpr std::size_t upload_head = 20;  // 0x55, version, share id, file index

// write() may take less than it was given, so the loop goes on from where it stopped: of 1,000
// bytes with 600 taken, the next call offers the 400 from offset 600. An interrupted call is
// repeated.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const auto n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("could not write: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

// Repeats an fsync that a signal interrupted; any other error is reported.
Status sync_file(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return fail(std::string("could not sync: ") + std::strerror(errno));
    return ok();
}

// One upload frame into the file and the hash; the digest once the whole upload is in.
Result<std::optional<std::string>> store_piece(StoredUpload& upload, std::span<const std::uint8_t> frame) {
    // Nothing past the upload's end: its hash is finished.
    if (frame.size() <= upload_head || upload.written >= upload.store.bytes) return std::optional<std::string>{};
    // The head's contents are not looked at here: a frame of 1,020 bytes simply adds its last
    // 1,000 to the file.
    const auto piece = frame.subspan(upload_head);
    if (auto written = write_all(upload.fd, piece.data(), piece.size()); !written) return fail(written.error());
    // Pieces are written and hashed in order of arrival, so the digest describes the upload only
    // if the sender keeps that order.
    if (EVP_DigestUpdate(upload.hash, piece.data(), piece.size()) != 1) return fail("could not hash a piece");
    if (upload.store.sync_each_piece)
        if (auto synced = sync_file(upload.fd); !synced) return fail(synced.error());
    // Moved on only after the piece is written, hashed and, where asked for, synced, so a failed
    // piece does not count as stored.
    upload.written += piece.size();
    // An upload of 2,500 bytes in pieces of 1,000 stops here at 1,000 and 2,000; the last 500 go
    // on to the digest.
    if (upload.written < upload.store.bytes) return std::optional<std::string>{};
    // Without a sync for each piece there is one for the whole file. In both modes the data is
    // synced before a digest can be reported.
    if (!upload.store.sync_each_piece)
        if (auto synced = sync_file(upload.fd); !synced) return fail(synced.error());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(upload.hash, digest, &size) != 1) return fail("could not finish the hash");
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
    return std::optional<std::string>(to_hex(std::span<const std::uint8_t>(digest, size)));
}

// The first outcome stands: once a failure is recorded, a later frame cannot replace it with a
// digest.
void finish_upload(SinkServer::State& state, Result<std::string> result) {
    std::lock_guard guard(state.result_lock);
    if (!state.result) state.result = std::move(result);
}

// The server's state outlives its coroutines: they hold a plain pointer, so
// none keeps the io_context alive, and its destruction ends the ones still
// waiting.
asio::awaitable<void> sink_session(asio::ip::tcp::socket tcp, SinkServer::State* state) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp));
    boost::system::error_code error;
    ws.read_message_max(1'638'400);  // the console endpoint's limit
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // ConsoleClient waits for a message of this type after its upgrade and would fail to connect
    // without it.
    const std::string welcome = R"({"type":"welcome"})";
    ws.text(true);
    co_await ws.async_write(asio::buffer(welcome), asio::redirect_error(asio::use_awaitable, error));
    beast::flat_buffer buffer;
    while (!error) {
        const std::size_t size =
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
        // Text messages, and every message of a sink without a store, are only counted.
        if (state->upload && ws.got_binary()) {
            const auto data = buffer.cdata();
            auto stored = store_piece(*state->upload,
                                      {static_cast<const std::uint8_t*>(data.data()), data.size()});
            // An upload still in progress yields an empty optional, which matches neither branch
            // and leaves the result unset.
            if (!stored) finish_upload(*state, fail(stored.error()));
            else if (*stored) finish_upload(*state, std::move(**stored));
        }
        // Added after the piece was handled, so a caller that sees a message in bytes() knows its
        // storing was already attempted. The count takes whole messages, heads and texts included.
        state->bytes += size;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> sink_accept_loop(SinkServer::State* state) {
    for (;;) {
        boost::system::error_code error;
        // No strand here: one thread runs this io_context, so two handlers cannot overlap.
        asio::ip::tcp::socket socket(state->io);
        co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) break;
        if (error) continue;
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        asio::co_spawn(state->io, sink_session(std::move(socket), state), asio::detached);
    }
}

}  // namespace

Result<std::unique_ptr<SinkServer>> SinkServer::start(std::optional<std::string> cpus,
                                                      std::optional<SinkStore> store) {
    std::unique_ptr<SinkServer> server(new SinkServer());
    auto state = std::make_shared<State>();
    // The store is prepared before anything listens, so a file that cannot be opened fails the
    // start with no thread to stop. An existing file is emptied.
    if (store) {
        auto upload = std::make_unique<StoredUpload>();
        upload->store = std::move(*store);
        upload->fd = ::open(upload->store.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (upload->fd < 0)
            return fail("the sink could not open " + upload->store.file.string() + ": " + std::strerror(errno));
        upload->hash = EVP_MD_CTX_new();
        if (!upload->hash || EVP_DigestInit_ex(upload->hash, EVP_sha256(), nullptr) != 1)
            return fail("the sink could not start a SHA-256");
        state->upload = std::move(upload);
    }
    boost::system::error_code error;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol(), error);
    if (!error) state->acceptor.bind(endpoint, error);
    if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail("the sink could not listen: " + error.message());
    asio::co_spawn(state->io, sink_accept_loop(state.get()), asio::detached);
    state->thread = std::thread([state = state.get(), cpus] {
        name_baseline_thread();
        if (cpus) pin_thread(*cpus);
        state->io.run();
    });
    server->state_ = state;
    return server;
}

SinkServer::~SinkServer() {
    if (!state_) return;  // it did not start
    asio::post(state_->io, [state = state_.get()] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    state_->io.stop();
    // After the join no session runs any more, so the State their plain pointers lead to may be
    // destroyed.
    state_->thread.join();
}

std::uint16_t SinkServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::uint64_t SinkServer::bytes() const { return state_->bytes.load(); }

// True after a failure as well as a success; sha256() tells which it was.
bool SinkServer::stored() const {
    std::lock_guard guard(state_->result_lock);
    return state_->result.has_value();
}

// Returns a copy made under the lock: the digest, or the error that ended the storing. Asking
// before either exists is an error too.
Result<std::string> SinkServer::sha256() const {
    std::lock_guard guard(state_->result_lock);
    if (!state_->result) return fail("the sink has not stored the whole upload");
    return *state_->result;
}

// ---- echo clients ----

struct EchoClient {
    // One coroutine at a time may use a client, since the socket and the buffer serve a single
    // exchange.
    std::shared_ptr<sim_agent::HubSocket> ws;
    beast::flat_buffer buffer;
};

struct EchoFleet::State {
    // Declared first so the sockets that use them go before them.
    std::vector<security::TlsConfig> contexts;
    asio::io_context io;
    // Keeps run() from returning while no coroutine is pending, as between two rounds.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<EchoClient>> clients;
    std::chrono::nanoseconds connect_time{0};

    std::mutex lock;
    std::condition_variable changed;
    // finished and failed belong to the batch under way and change under the lock.
    std::size_t finished = 0;
    std::size_t failed = 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};

    // Each client coroutine calls this once, at its end, so a batch is over when finished reaches
    // the number of clients.
    void count(bool ok) {
        std::lock_guard guard_lock(lock);
        ++finished;
        if (!ok) ++failed;
        changed.notify_all();
    }
    // True when all `n` finished before the deadline; `failed` tells how many failed.
    bool wait(std::size_t n, Clock::time_point deadline) {
        std::unique_lock guard_lock(lock);
        // The condition is tested before sleeping too, so counts that came in before the wait
        // began are not missed.
        return changed.wait_until(guard_lock, deadline, [&] { return finished >= n; });
    }
    // Has to run before a new batch is spawned; otherwise the previous batch's counts would
    // satisfy the wait at once.
    void reset() {
        std::lock_guard guard_lock(lock);
        finished = 0;
        failed = 0;
    }
};

namespace {

asio::awaitable<void> open_client(std::shared_ptr<EchoFleet::State> state, std::shared_ptr<EchoClient> client,
                                  std::uint16_t port, sim_agent::HandshakeGate* gate) {
    unsigned status = 0;
    const std::string host = "127.0.0.1";
    // "/agent" does not begin with "/share/", so an EchoServer answers these sockets with echoes
    // even when it has share bytes to send.
    auto opened = co_await sim_agent::open_hub_socket(*client->ws, host, port, "/agent", gate, status);
    state->count(opened.has_value());
}

// Sends the payload and reads one message back. The payload is shared, so it lives until the last
// client's write is done, even if the caller gave up waiting.
asio::awaitable<void> echo_once(std::shared_ptr<EchoFleet::State> state, std::shared_ptr<EchoClient> client,
                                std::shared_ptr<const std::string> payload, bool binary) {
    boost::system::error_code error;
    client->ws->binary(binary);
    co_await client->ws->async_write(asio::buffer(*payload), asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await client->ws->async_read(client->buffer, asio::redirect_error(asio::use_awaitable, error));
    // Emptied on failure too, so the next exchange starts with a clear buffer.
    client->buffer.consume(client->buffer.size());
    state->count(!error);
}

asio::awaitable<void> echo_loop(std::shared_ptr<EchoFleet::State> state, std::shared_ptr<EchoClient> client,
                                std::shared_ptr<const std::string> payload) {
    boost::system::error_code error;
    client->ws->binary(true);
    // stop is looked at between exchanges only, so a loop that ends without an error leaves no
    // echo on its way that a later round could mistake for its own.
    while (!state->stop && !error) {
        co_await client->ws->async_write(asio::buffer(*payload), asio::redirect_error(asio::use_awaitable, error));
        if (!error) co_await client->ws->async_read(client->buffer, asio::redirect_error(asio::use_awaitable, error));
        // Counts the bytes that came back, so each exchange adds the payload's size once and not
        // for both directions.
        if (!error) state->bytes += client->buffer.size();
        client->buffer.consume(client->buffer.size());
    }
    state->count(!error);
}

}  // namespace

Result<std::unique_ptr<EchoFleet>> EchoFleet::connect(std::uint16_t port,
                                                      const std::vector<sim_agent::PcCredentials>& pcs,
                                                      unsigned concurrency, unsigned threads) {
    std::unique_ptr<EchoFleet> fleet(new EchoFleet());
    auto state = std::make_shared<State>();
    // Set before the threads start; with no work queued, their run() would return immediately.
    state->guard.emplace(state->io.get_executor());
    for (const auto& pc : pcs) {
        auto tls = sim_agent::pc_tls_config(pc);
        if (!tls) return fail(tls.error());
        auto client = std::make_shared<EchoClient>();
        client->ws = std::make_shared<sim_agent::HubSocket>(beast::tcp_stream(asio::make_strand(state->io)), **tls);
        state->contexts.push_back(std::move(*tls));
        state->clients.push_back(std::move(client));
    }
    for (unsigned i = 0; i < threads; ++i) state->threads.emplace_back([state] { state->io.run(); });
    fleet->state_ = state;
    auto gate = std::make_shared<sim_agent::HandshakeGate>(state->io.get_executor(), concurrency);
    // Clients and TLS setups are ready by now, so connect_time holds the connecting alone.
    const auto started = Clock::now();
    for (auto& client : state->clients) {
        // Each coroutine runs on its socket's strand, which keeps work on one client from
        // overlapping across threads.
        asio::co_spawn(client->ws->get_executor(), open_client(state, client, port, gate.get()), asio::detached);
    }
    // The 120 seconds are for all clients together.
    const bool all = state->wait(state->clients.size(), Clock::now() + std::chrono::seconds(120));
    state->connect_time = Clock::now() - started;
    if (!all || state->failed > 0) {
        return fail("the echo clients did not all connect (" + std::to_string(state->failed) + " failed)");
    }
    return fleet;
}

EchoFleet::~EchoFleet() {
    for (auto& client : state_->clients) {
        // A socket is not made for use from two threads, so its closing is posted to the strand
        // that runs its other work.
        asio::post(client->ws->get_executor(), [client] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*client->ws).socket().close(ignored);
        });
    }
    state_->guard.reset();
    state_->io.stop();
    for (auto& thread : state_->threads) thread.join();
}

std::chrono::nanoseconds EchoFleet::connect_time() const { return state_->connect_time; }

// Sends one message from every client at once and gives the time until the last echo is back, so
// the slowest client sets the result.
Result<std::chrono::nanoseconds> EchoFleet::round(std::size_t bytes, bool binary) {
    state_->reset();
    auto payload = std::make_shared<const std::string>(bytes, 'x');
    const auto started = Clock::now();
    for (auto& client : state_->clients) {
        asio::co_spawn(client->ws->get_executor(), echo_once(state_, client, payload, binary), asio::detached);
    }
    if (!state_->wait(state_->clients.size(), Clock::now() + std::chrono::seconds(60)) || state_->failed > 0) {
        return fail("an echo round did not complete");
    }
    return Clock::now() - started;
}

// Lets all clients echo without pause for the given length and gives the returned bytes per
// second, summed over the fleet.
Result<double> EchoFleet::throughput(std::size_t bytes, std::chrono::milliseconds length) {
    state_->reset();
    state_->stop = false;
    state_->bytes = 0;
    auto payload = std::make_shared<const std::string>(bytes, 'p');
    const auto started = Clock::now();
    for (auto& client : state_->clients) {
        asio::co_spawn(client->ws->get_executor(), echo_loop(state_, client, payload), asio::detached);
    }
    std::this_thread::sleep_for(length);
    // Count and clock are read before the loops are told to stop, so the winding down is left out.
    // 3,000,000 bytes in 2 s give 1,500,000.
    const double echoed = static_cast<double>(state_->bytes.load());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state_->stop = true;
    // Gives the loops time to finish their last exchange, because the next call will start new
    // operations on the same sockets.
    state_->wait(state_->clients.size(), Clock::now() + std::chrono::seconds(30));
    return echoed / seconds;
}

}  // namespace kiv::bench
