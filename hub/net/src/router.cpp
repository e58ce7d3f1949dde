// The routes of the HTTP server: paths with parameters, the answers a route
// gives, and the checks every WebSocket route shares.

#include "kiv/hub/net/http_server.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

namespace kiv::hub {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Drops one leading slash but keeps empty segments: "/a/" gives "a" and "", so it differs from
// "/a", while "/" and "" both give a single empty segment.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

}  // namespace

RouteAnswer RouteAnswer::status(http::status status, std::string body, std::string_view content_type) {
    RouteAnswer answer;
    answer.response.result(status);
    if (!content_type.empty()) answer.response.set(http::field::content_type, content_type);
    answer.response.body() = std::move(body);
    return answer;
}

RouteAnswer RouteAnswer::websocket(Upgrade upgrade) {
    RouteAnswer answer;
    answer.response.result(http::status::switching_protocols);
    answer.upgrade = std::move(upgrade);
    return answer;
}

// Splits the pattern once, here. Order of registration matters, since match takes the first route
// that fits.
Router& Router::get(std::string pattern, RouteHandler handler) {
    routes_.push_back(Route{split_path(pattern), std::move(handler)});
    return *this;
}

// Compares segment by segment: "/pcs/{id}" fits "/pcs/7" with id = "7", but not "/pcs/", whose
// last segment is empty. The returned handler points into routes_, so a later get may leave it
// dangling.
std::optional<Router::Match> Router::match(std::string_view path) const {
    const auto segments = split_path(path);
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        Match match;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const auto& want = route.segments[i];
            // The length check keeps a bare "{}" a literal segment, as it has no name to store a
            // value under.
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                if (segments[i].empty()) ok = false;
                else match.params[want.substr(1, want.size() - 2)] = segments[i];
            } else {
                ok = want == segments[i];
            }
        }
        if (ok) {
            match.handler = &route.handler;
            return match;
        }
    }
    return std::nullopt;
}

// Returns nullopt when the upgrade may go ahead. A request that is no upgrade or lacks a key gets
// 400; another protocol version gets 426 with the supported one in a header.
std::optional<RouteAnswer> websocket_upgrade_refusal(const HttpRequest& request) {
    if (!websocket::is_upgrade(request) || request[http::field::sec_websocket_key].empty()) {
        return RouteAnswer::status(http::status::bad_request);
    }
    if (request[http::field::sec_websocket_version] != "13") {
        auto answer = RouteAnswer::status(http::status::upgrade_required);
        answer.response.set(http::field::sec_websocket_version, "13");
        return answer;
    }
    return std::nullopt;
}

void upgrade_marker(const ConnectionInfo& info, RouteAnswer& answer, bool upgraded) {
    if (upgraded) {
        // The listener's upgrade watch reads this flag at the deadline and closes connections
        // where it is still unset.
        if (info.conn) info.conn->websocket = true;
        return;
    }
    answer.response.set(http::field::connection, "close");
}

asio::awaitable<RouteAnswer> health(const HttpRequest&, const ConnectionInfo&, const PathParams&) {
    co_return RouteAnswer::status(http::status::ok, "ok", "text/plain; charset=utf-8");
}

}  // namespace kiv::hub
