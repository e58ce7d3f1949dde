#include "kiv/hub/agents/agent_route.hpp"

#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

const log::Logger& route_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

RouteHandler agent_route(std::shared_ptr<Hub> hub, AgentSessionTimes times) {
    return [hub, times](const HttpRequest& request, const ConnectionInfo& info,
                        const PathParams&) -> asio::awaitable<RouteAnswer> {
        if (auto refused = websocket_upgrade_refusal(request)) co_return std::move(*refused);
        // Agents send no Origin; a web page that reached the listener does.
        if (request.find(http::field::origin) != request.end()) co_return RouteAnswer::status(http::status::forbidden);
        const auto peer = info.tls_peer();
        const auto addr = unmapped(peer.addr.address());
        if (!peer.cert_fingerprint) {
            route_log().debug("agent without a certificate refused", {{"addr", addr.to_string()}});
            co_return RouteAnswer::status(http::status::forbidden);
        }
        auto device = device_for_cert(*hub->store, *peer.cert_fingerprint);
        if (!device || !*device) {
            route_log().debug("agent with an unknown or revoked certificate refused", {{"addr", addr.to_string()}});
            co_return RouteAnswer::status(http::status::forbidden);
        }
        Upgrade upgrade;
        upgrade.read_message_max = agent_message_max;
        upgrade.on_upgraded = [hub, times, device_id = **device, fingerprint = *peer.cert_fingerprint,
                               addr](std::unique_ptr<WebSocket> ws) {
            if (!ws) return;
            auto ex = ws->executor();
            std::shared_ptr<WebSocket> shared(std::move(ws));
            start_connection_task(ex, agent_session(hub, shared, device_id, fingerprint, addr, times),
                                  "agent session");
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    };
}

}  // namespace kiv::hub
