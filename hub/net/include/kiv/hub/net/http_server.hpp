#pragma once

// A small HTTP server over Beast: GET routes with path parameters, one
// request per connection (every answer that is not an upgrade closes it),
// the WebSocket hand-off, and graceful shutdown on a watch cell.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/async/watch.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using PathParams = std::map<std::string, std::string>;

// What the server knows of the peer, given to every route.
struct ConnectionInfo {
    boost::asio::ip::tcp::endpoint addr;
    std::optional<std::string> cert_fingerprint;
    std::shared_ptr<Conn> conn;  // only over TLS
    bool tls = false;

    PeerAddr peer_addr() const { return PeerAddr{addr, conn}; }
    TlsPeer tls_peer() const { return TlsPeer{addr, cert_fingerprint, conn}; }
};

// A route's wish to take the connection over as a WebSocket.
struct Upgrade {
    std::size_t read_message_max = 1'638'400;
    // Called with the connection once the 101 is written, or with null when
    // the upgrade was lost.
    std::function<void(std::unique_ptr<WebSocket>)> on_upgraded;
};

struct RouteAnswer {
    HttpResponse response;
    std::optional<Upgrade> upgrade;

    static RouteAnswer status(http::status status, std::string body = {}, std::string_view content_type = {});
    static RouteAnswer websocket(Upgrade upgrade);
};

using RouteHandler =
    std::function<boost::asio::awaitable<RouteAnswer>(const HttpRequest&, const ConnectionInfo&, const PathParams&)>;

class Router {
public:
    // A pattern is a path whose segments may be "{name}".
    Router& get(std::string pattern, RouteHandler handler);

    struct Match {
        const RouteHandler* handler = nullptr;
        PathParams params;
    };
    // None for an unknown path.
    std::optional<Match> match(std::string_view path) const;

private:
    struct Route {
        std::vector<std::string> segments;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
};

// The standard refusal of a request on a WebSocket path that is not a valid
// upgrade: 426 with Sec-WebSocket-Version 13 for another version, else 400.
std::optional<RouteAnswer> websocket_upgrade_refusal(const HttpRequest& request);

// The per-request layer on every route: a 101 marks the connection as a
// WebSocket; every other answer closes it after this one response.
void upgrade_marker(const ConnectionInfo& info, RouteAnswer& answer, bool upgraded);

// GET "/health": 200, "ok" as plain text.
boost::asio::awaitable<RouteAnswer> health(const HttpRequest&, const ConnectionInfo&, const PathParams&);

// The shutdown signal: no data; a change or a gone sender starts the
// graceful shutdown.
using ShutdownSender = WatchSender<int>;
using ShutdownReceiver = WatchReceiver<int>;
boost::asio::awaitable<void> shutdown_signal(ShutdownReceiver receiver);

struct HttpServerLimits {
    std::chrono::milliseconds request_timeout{10'000};  // plain listener only
    std::size_t header_limit = 8192;
};

// Serves until the shutdown signal, then stops accepting, closes every open
// connection and returns once they are gone. Each runs on a strand of its
// own, with its shutdown task, whatever executor the caller is on.
boost::asio::awaitable<Status> serve_plain(TcpAcceptorPtr acceptor, std::shared_ptr<const Router> router,
                                           ShutdownReceiver shutdown, HttpServerLimits limits = {});
boost::asio::awaitable<Status> serve_tls(std::unique_ptr<TlsListener> listener, std::shared_ptr<const Router> router,
                                         ShutdownReceiver shutdown, HttpServerLimits limits = {});

}  // namespace kiv::hub
