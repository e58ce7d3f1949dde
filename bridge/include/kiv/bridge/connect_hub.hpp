#pragma once

// One TLS connection to a lab's hub: resolve and connect within one budget,
// then the TLS 1.3 handshake for the name "talvek-kiv-hub" within another.
// Only the TCP step fails as unreachable; a hub that answers but does not
// speak our TLS is a different failure for the people reading it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::bridge {

using HubStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The product uses the defaults; tests shorten them.
struct HubLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};    // resolving and TCP together
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // the TLS handshake
};

// An open TLS stream. The configuration is held as long as the stream: the
// stream's SSL object belongs to the configuration's SSL_CTX.
struct HubConnection {
    security::TlsConfig config;
    std::unique_ptr<HubStream> stream;

    // Drops the TCP connection at once; sends nothing more.
    void close();
};

// host:port, the host a name, an IPv4 address or an IPv6 address in brackets.
struct HostPort {
    std::string host;
    std::string port;
};
HostPort split_host_port(std::string_view address);

// The stream is made on the calling coroutine's executor, so a caller on a
// strand keeps all of the connection's work on that strand.
boost::asio::awaitable<kiv::Result<HubConnection>> connect_hub(std::string address, security::TlsConfig config,
                                                               HubLimits limits = {});

}  // namespace kiv::bridge
