#pragma once

// The connection of one simulated PC to the hub: TCP to a loopback address,
// TLS 1.3 with the server name "talvek-kiv-hub", then a WebSocket on a path
// of the PC listener, without an Origin header. A gate paces the TLS
// handshakes, since the hub takes at most 64 at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::sim_agent {

using HubSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The hub answered the upgrade with another status than 101 (403 for a
// certificate it does not know). Retrying does not help.
inline constexpr kiv::ErrorKind upgrade_refused_kind{"upgrade_refused"};

inline constexpr std::chrono::seconds connect_timeout{10};
inline constexpr std::size_t max_hub_message_bytes = 4 * 1024 * 1024;

class HandshakeGate {
public:
    HandshakeGate(boost::asio::any_io_executor executor, unsigned slots);

    // False once the gate is closed (the run is ending).
    boost::asio::awaitable<bool> acquire();
    void release();
    void close();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// Connects, shakes hands and upgrades. The gate's slot is held from the TCP
// connection until the TLS handshake ends. The HTTP status of a refused
// upgrade is in `status` (0 when it never got that far). The host and path
// are taken by value: the body starts only when the coroutine is first
// resumed, after a caller's temporaries may be gone.
boost::asio::awaitable<kiv::Status> open_hub_socket(HubSocket& socket, std::string host, std::uint16_t port,
                                                    std::string path, HandshakeGate* gate, unsigned& status);

// Closes the socket's TCP connection when the time comes, unless disarmed
// or armed again first. Its waits run on the socket's executor.
class SocketWatchdog {
public:
    explicit SocketWatchdog(std::shared_ptr<HubSocket> socket);
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;
    ~SocketWatchdog();

    void arm(std::chrono::steady_clock::time_point at);
    void disarm();

private:
    std::shared_ptr<HubSocket> socket_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<std::uint64_t> generation_;
};

}  // namespace kiv::sim_agent
