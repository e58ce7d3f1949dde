#pragma once

// The TLS front of a listener: handshakes under per-address, global and time
// limits, a bounded queue of handshaken connections for the HTTP server, and
// a watch on each handed-over connection (it must become a WebSocket in time,
// and one address keeps at most a fixed number of connections).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>
#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <openssl/ssl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::hub {

using TcpSocket = boost::asio::ip::tcp::socket;
using TcpAcceptorPtr = std::unique_ptr<boost::asio::ip::tcp::acceptor>;

// Why a handed-over connection was closed by the listener; the first wins.
enum class CloseReason : int { open = 0, not_websocket_in_time = 1, oldest_of_address = 2 };

// "not a WebSocket in time" (timed out), "too many connections from this
// address; this was the oldest" (connection aborted).
const boost::system::error_category& tls_listener_category();
boost::system::error_code make_error_code(CloseReason reason);

// The shared state of one handshaken connection.
class Conn {
public:
    std::atomic<bool> websocket{false};

    CloseReason close_reason() const { return static_cast<CloseReason>(reason_.load()); }
    // Sets the reason if none is set yet and wakes the stream; false when an
    // earlier reason stands.
    bool close_with(CloseReason reason);
    // The stream registers how to wake its pending operations.
    void set_waker(std::function<void()> waker);

private:
    std::atomic<int> reason_{0};
    std::mutex waker_mutex_;
    std::function<void()> waker_;
};

// Who is on the other end of a PC-listener connection.
struct TlsPeer {
    boost::asio::ip::tcp::endpoint addr;
    std::optional<std::string> cert_fingerprint;
    std::shared_ptr<Conn> conn;
};

// Who is on the other end of a console-listener connection.
struct PeerAddr {
    boost::asio::ip::tcp::endpoint addr;
    std::shared_ptr<Conn> conn;  // only over TLS
};

// An IPv4-mapped IPv6 address becomes its IPv4 address.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);
boost::asio::ip::tcp::endpoint unmapped(const boost::asio::ip::tcp::endpoint& endpoint);

struct TlsListenerLimits {
    std::size_t handshakes_per_address = 4;
    std::size_t handshakes_total = 64;
    std::chrono::milliseconds handshake_timeout{4000};
    std::size_t queue_capacity = 64;
    std::size_t tracked_per_address = 16;
    std::chrono::milliseconds upgrade_deadline{10000};
    std::chrono::milliseconds accept_pause{50};
};

// A handshaken connection: its TLS stream (private to the network area, in
// src/tls_stream.hpp) and its peer.
struct Handshaken;

class TlsListener {
public:
    ~TlsListener();
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    const boost::asio::ip::tcp::endpoint& local_address() const { return local_; }
    // The next handshaken connection; none once the listener is stopped.
    boost::asio::awaitable<std::unique_ptr<Handshaken>> next_connection();
    // Stops the accept loop and closes the queue.
    void stop();

    struct State;

private:
    friend Result<std::unique_ptr<TlsListener>> start_tls_listener(TcpAcceptorPtr, security::TlsConfig,
                                                                   TlsListenerLimits,
                                                                   std::vector<boost::asio::any_io_executor>);
    TlsListener() = default;
    boost::asio::ip::tcp::endpoint local_;
    std::shared_ptr<State> state_;
    TaskHandle accept_loop_;
    TaskHandle upgrade_watch_;
};

// Accepted connections, their handshakes and everything run on them live on
// `connection_executors` in turn (each on a strand of its own, unless one
// thread runs that context: see `connection_strand`), or on the acceptor's
// executor when none are given.
Result<std::unique_ptr<TlsListener>> start_tls_listener(
    TcpAcceptorPtr acceptor, security::TlsConfig config, TlsListenerLimits limits = {},
    std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace kiv::hub

namespace boost::system {
template <>
struct is_error_code_enum<kiv::hub::CloseReason> : std::true_type {};
}  // namespace boost::system
