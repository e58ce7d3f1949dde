#include "kiv/hub/net/tls_listener.hpp"
#include "tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/address_slot.hpp"
#include "kiv/hub/net/endpoint_text.hpp"
#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/async/semaphore.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const log::Logger& listener_log() {
    static const log::Logger logger{"kiv_hub::tls_listener"};
    return logger;
}

class TlsListenerCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kiv_tls_listener"; }
    std::string message(int value) const override {
        switch (static_cast<CloseReason>(value)) {
            case CloseReason::not_websocket_in_time:
                return "not a WebSocket in time";
            case CloseReason::oldest_of_address:
                return "too many connections from this address; this was the oldest";
            default:
                return "open";
        }
    }
    boost::system::error_condition default_error_condition(int value) const noexcept override {
        namespace errc = boost::system::errc;
        switch (static_cast<CloseReason>(value)) {
            case CloseReason::not_websocket_in_time:
                return errc::make_error_condition(errc::timed_out);
            case CloseReason::oldest_of_address:
                return errc::make_error_condition(errc::connection_aborted);
            default:
                return {value, *this};
        }
    }
};

std::optional<std::string> peer_fingerprint(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return std::nullopt;
    auto fingerprint = security::cert_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    return fingerprint;
}

}  // namespace

const boost::system::error_category& tls_listener_category() {
    static const TlsListenerCategory category;
    return category;
}

boost::system::error_code make_error_code(CloseReason reason) {
    return boost::system::error_code(static_cast<int>(reason), tls_listener_category());
}

bool Conn::close_with(CloseReason reason) {
    int expected = 0;
    if (!reason_.compare_exchange_strong(expected, static_cast<int>(reason))) return false;
    std::function<void()> waker;
    {
        std::lock_guard lock(waker_mutex_);
        waker = waker_;
    }
    if (waker) waker();
    return true;
}

void Conn::set_waker(std::function<void()> waker) {
    std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

tcp::endpoint unmapped(const tcp::endpoint& endpoint) { return {unmapped(endpoint.address()), endpoint.port()}; }

namespace {

// A handed-over connection waiting to become a WebSocket.
struct UpgradeWatch {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<Conn> conn;
    std::string addr;
};

constexpr std::chrono::milliseconds upgrade_watch_slack{100};

}  // namespace

struct TlsListener::State {
    State(TcpAcceptorPtr a, security::TlsConfig c, TlsListenerLimits l, std::vector<asio::any_io_executor> h)
        : homes(std::move(h)),
          acceptor(std::move(a)),
          config(std::move(c)),
          limits(l),
          slots(AddressSlotMap::make()),
          handshakes(Semaphore::make(l.handshakes_total)),
          queue(std::make_shared<BoundedQueue<std::unique_ptr<Handshaken>>>(acceptor->get_executor(), l.queue_capacity)) {}

    // Where accepted connections live, in turn; only the accept loop reads
    // and advances it.
    std::vector<asio::any_io_executor> homes;
    std::size_t next_home = 0;
    TcpAcceptorPtr acceptor;
    security::TlsConfig config;
    TlsListenerLimits limits;
    std::shared_ptr<AddressSlotMap> slots;
    std::shared_ptr<Semaphore> handshakes;
    std::shared_ptr<BoundedQueue<std::unique_ptr<Handshaken>>> queue;
    std::mutex tracker_lock;
    std::map<asio::ip::address, std::deque<std::shared_ptr<Conn>>> tracker;
    // Oldest first: every deadline is the same time after its hand-off, so
    // they fall due in the order they were added.
    std::mutex watch_lock;
    std::deque<UpgradeWatch> watched;
    Notify watch_added;
    std::atomic<bool> stopped{false};
};

namespace {

// Handshake, hand-off and the upgrade watch of one accepted connection.
asio::awaitable<void> run_connection(std::shared_ptr<TlsListener::State> state, TcpSocket socket,
                                     tcp::endpoint peer, AddressSlot slot, SemaphorePermit permit) {
    const auto& log = listener_log();
    const auto addr = endpoint_text(peer);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    auto made = TlsSocket::make_server(std::move(socket), state->config);
    if (!made) {
        log.debug("TLS handshake failed: " + made.error().full_text(), {{"addr", addr}});
        co_return;
    }
    auto ssl = std::move(*made);
    // Shared with the deadline's handler: one that fell due as the handshake
    // ended runs after it (the cancel comes too late), when this frame and
    // the socket may be gone, or the socket already handed over.
    struct HandshakeState {
        bool over = false;
        bool timed_out = false;
    };
    auto handshake = std::make_shared<HandshakeState>();
    asio::steady_timer deadline(ssl->get_executor());
    deadline.expires_after(state->limits.handshake_timeout);
    auto* raw = ssl.get();
    deadline.async_wait([raw, handshake](boost::system::error_code ec) {
        if (ec || handshake->over) return;
        handshake->timed_out = true;
        boost::system::error_code ignore;
        // A byte that arrived with the deadline may already be on its way to
        // the handshake, leaving no receive to cancel: shut the socket too, so
        // the next receive ends the handshake instead of waiting on.
        raw->next_layer().shutdown(tcp::socket::shutdown_both, ignore);
        raw->next_layer().cancel(ignore);
    });
    auto [ec] = co_await ssl->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    handshake->over = true;
    deadline.cancel();
    if (handshake->timed_out) {
        log.debug("TLS handshake timed out", {{"addr", addr}});
        co_return;
    }
    if (ec) {
        log.debug("TLS handshake failed: " + ec.message(), {{"addr", addr}});
        co_return;
    }

    auto fingerprint = peer_fingerprint(ssl->native_handle());
    auto conn = std::make_shared<Conn>();
    if (!is_loopback_address(peer.address())) {
        std::shared_ptr<Conn> evicted;
        {
            std::lock_guard lock(state->tracker_lock);
            auto& queue = state->tracker[peer.address()];
            if (queue.size() >= state->limits.tracked_per_address) {
                evicted = std::move(queue.front());
                queue.pop_front();
            }
            queue.push_back(conn);
        }
        if (evicted) {
            log.debug("too many connections from this address; closing its oldest",
                      {{"ip", peer.address().to_string()}});
            evicted->close_with(CloseReason::oldest_of_address);
        }
    }

    TlsStream stream(std::move(ssl), conn);
    // Built before the wait (the GCC 12 note at ConsoleRecord::reply).
    auto handed = std::make_unique<Handshaken>(Handshaken{std::move(stream), TlsPeer{peer, std::move(fingerprint), conn}});
    co_await state->queue->send(std::move(handed));
    permit.release();
    { auto released = std::move(slot); }

    // The listener's upgrade watch keeps only a weak reference from here.
    bool watch_was_idle = false;
    {
        std::lock_guard lock(state->watch_lock);
        watch_was_idle = state->watched.empty();
        state->watched.push_back(
            UpgradeWatch{std::chrono::steady_clock::now() + state->limits.upgrade_deadline, conn, addr});
    }
    if (watch_was_idle) state->watch_added.notify();
}

// Closes the handed-over connections that did not become WebSockets by their
// deadline. One task and one timer for the listener, not a waiting task per
// connection: after 2,000 PCs reconnect, their 2,000 deadlines fall due in a
// few dozen wake-ups instead of one each. Sleeps while nothing is watched.
asio::awaitable<void> upgrade_watch(std::shared_ptr<TlsListener::State> state) {
    const auto& log = listener_log();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool running = true;
    while (running && !state->stopped) {
        std::optional<std::chrono::steady_clock::time_point> first_due;
        {
            std::lock_guard lock(state->watch_lock);
            if (!state->watched.empty()) first_due = state->watched.front().due;
        }
        boost::system::error_code ec;
        if (!first_due) {
            auto added = co_await state->watch_added.async_wait(asio::as_tuple(asio::use_awaitable));
            ec = std::get<0>(added);
        } else {
            // A deadline is met up to the slack late, so deadlines close
            // together are met in one wake-up.
            timer.expires_at(*first_due + upgrade_watch_slack);
            auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            ec = std::get<0>(waited);
        }
        if (ec || state->stopped) {
            running = false;
        } else if (first_due) {
            std::vector<UpgradeWatch> due;
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(state->watch_lock);
                while (!state->watched.empty() && state->watched.front().due <= now) {
                    due.push_back(std::move(state->watched.front()));
                    state->watched.pop_front();
                }
            }
            for (const auto& entry : due) {
                if (auto still = entry.conn.lock(); still && !still->websocket) {
                    log.debug("connection did not become a WebSocket in time; closed", {{"addr", entry.addr}});
                    still->close_with(CloseReason::not_websocket_in_time);
                }
            }
        }
    }
}

// Waits the listener's accept pause; false once the listener has stopped.
asio::awaitable<bool> pause_accepting(const TlsListener::State& state) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(state.limits.accept_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !state.stopped;
}

asio::awaitable<void> accept_loop(std::shared_ptr<TlsListener::State> state) {
    const auto& log = listener_log();
    auto& acceptor = *state->acceptor;
    // The port is given back when the loop ends, not when the last
    // connection task lets go of the state.
    struct CloseOnExit {
        tcp::acceptor& a;
        ~CloseOnExit() {
            boost::system::error_code ignored;
            a.close(ignored);
        }
    } close_on_exit{acceptor};
    for (;;) {
        auto home = acceptor.get_executor();
        if (!state->homes.empty()) {
            home = state->homes[state->next_home];
            state->next_home = (state->next_home + 1) % state->homes.size();
        }
        auto [ec, socket] = co_await acceptor.async_accept(connection_strand(home), asio::as_tuple(asio::use_awaitable));
        if (state->stopped) co_return;
        if (ec) {
            log.debug("agent port accept failed: " + ec.message());
            if (!co_await pause_accepting(*state)) co_return;
            continue;
        }
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;
        peer = unmapped(peer);
        const auto addr = endpoint_text(peer);
        auto slot = state->slots->take(state->limits.handshakes_per_address, peer.address());
        if (!slot) {
            log.debug("too many TLS handshakes from this address; dropping connection", {{"addr", addr}});
            continue;
        }
        auto permit = state->handshakes->try_acquire();
        if (!permit) {
            log.debug("too many TLS handshakes; dropping connection", {{"addr", addr}});
            slot.reset();
            boost::system::error_code ignored;
            socket.close(ignored);
            // The next ones wait in the kernel's backlog for a moment rather
            // than be taken and dropped in turn.
            if (!co_await pause_accepting(*state)) co_return;
            continue;
        }
        auto ex = socket.get_executor();
        start_task(ex, run_connection(state, std::move(socket), peer, std::move(*slot), std::move(*permit)),
                   "tls connection");
    }
}

}  // namespace

TlsListener::~TlsListener() { stop(); }

void TlsListener::stop() {
    if (!state_ || state_->stopped.exchange(true)) return;
    accept_loop_.abort();
    upgrade_watch_.abort();
    // An idle upgrade watch is parked in the state it holds, out of reach of
    // the context's own clean-up; woken, it waits in the context's queue
    // instead, so the state is freed even if that context never runs again.
    state_->watch_added.notify();
    state_->queue->close();
}

asio::awaitable<std::unique_ptr<Handshaken>> TlsListener::next_connection() {
    if (state_->stopped) co_return nullptr;
    auto next = co_await state_->queue->receive();
    co_return next ? std::move(*next) : nullptr;
}

Result<std::unique_ptr<TlsListener>> start_tls_listener(TcpAcceptorPtr acceptor, security::TlsConfig config,
                                                        TlsListenerLimits limits,
                                                        std::vector<asio::any_io_executor> connection_executors) {
    boost::system::error_code ec;
    auto local = acceptor->local_endpoint(ec);
    if (ec) return fail(ec.message());
    std::unique_ptr<TlsListener> listener(new TlsListener());
    listener->local_ = local;
    listener->state_ = std::make_shared<TlsListener::State>(std::move(acceptor), std::move(config), limits,
                                                             std::move(connection_executors));
    listener->upgrade_watch_ = start_task(listener->state_->acceptor->get_executor(),
                                          upgrade_watch(listener->state_), "tls upgrade watch");
    listener->accept_loop_ =
        start_task(listener->state_->acceptor->get_executor(), accept_loop(listener->state_), "tls accept loop");
    return listener;
}

}  // namespace kiv::hub
