/*
 * Turns an HTTP request for the console endpoint into a running console session. The route handler
 * checks the request in order: a proper WebSocket upgrade, an accepted origin, then a free slot
 * for the peer's address, and answers with a refusal at the first check that fails. A request that
 * passes leaves with an upgrade answer whose callback later receives the socket and starts the
 * session as a connection task. The address slot moves from the handler through the callback into
 * that task.
 */
#include "kiv/hub/consoles/console_route.hpp"

#include <algorithm>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/net/endpoint_text.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

const log::Logger& route_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

// Accepts bytes from 0x20 to 0x7e only, so an origin spelled "é" in UTF-8 (0xc3 0xa9) fails at its
// first byte. An empty text passes and must then match an accepted origin exactly.
bool origin_is_comparable(std::string_view origin) {
    return std::all_of(origin.begin(), origin.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7e;
    });
}

asio::awaitable<void> console_upgraded(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                       asio::ip::tcp::endpoint peer, AddressSlot slot,
                                       std::optional<std::chrono::milliseconds> deadline, ConsoleTimes times) {
    co_await console_session(std::move(hub), std::move(ws), peer, deadline, times);
    // The slot goes back only now, after the session's end steps.
    { auto released = std::move(slot); }
}

RouteHandler console_route(std::shared_ptr<Hub> hub, ConsoleRouteTimes times) {
    return [hub, times](const HttpRequest& request, const ConnectionInfo& info,
                        const PathParams&) -> asio::awaitable<RouteAnswer> {
        if (auto refused = websocket_upgrade_refusal(request)) co_return std::move(*refused);
        const auto peer = info.peer_addr().addr;

        const auto origin_field = request.find(http::field::origin);
        // A request without an Origin header skips this check and goes on to the slot limit.
        if (origin_field != request.end()) {
            const std::string origin(origin_field->value());
            const auto& accepted = hub->config.console_origins;
            // One that cannot be compared is refused as an unknown one is.
            if (!origin_is_comparable(origin) ||
                std::find(accepted.begin(), accepted.end(), origin) == accepted.end()) {
                route_log().warn("console connection from unknown origin refused", {{"origin", origin}});
                co_return RouteAnswer::status(http::status::forbidden);
            }
        }

        // Taken after the origin check, so a connection refused there uses up none of its
        // address's slots.
        auto slot = hub->console_slots->take(console_slot_limit, peer.address());
        if (!slot) {
            route_log().warn("too many consoles open from this address; refused", {{"peer", endpoint_text(peer)}});
            co_return RouteAnswer::status(http::status::too_many_requests);
        }

        std::optional<std::chrono::milliseconds> deadline;
        // A loopback peer keeps an empty deadline, and the session then starts no sign-in watch
        // for it.
        if (!is_loopback_address(peer.address())) deadline = times.sign_in_deadline;

        // The slot travels with the hand-off; a lost upgrade drops it here.
        auto held = std::make_shared<std::optional<AddressSlot>>(std::move(slot));
        Upgrade upgrade;
        upgrade.read_message_max = console_message_max;
        upgrade.on_upgraded = [hub, held, peer, deadline, times](std::unique_ptr<WebSocket> ws) {
            if (!ws || !*held) return;
            // Read before the move on the next line, which leaves ws null.
            auto ex = ws->executor();
            std::shared_ptr<WebSocket> shared(std::move(ws));
            start_connection_task(ex, console_upgraded(hub, shared, peer, std::move(**held), deadline, times.session),
                       "console session");
            // Moving the slot out leaves the optional engaged, so it is emptied here; a repeated
            // call then stops at the guard above.
            held->reset();
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    };
}

}  // namespace kiv::hub
