#include "kiv/hub/serve/share_download_route.hpp"

#include <utility>

#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/shares/share_table.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

// The PC only listens; what it may send is its close frame.
constexpr std::size_t share_read_max = 65'536;

}  // namespace

asio::awaitable<RouteAnswer> share_download_request(std::shared_ptr<Hub> hub, const HttpRequest& request,
                                                    const ConnectionInfo& info, const PathParams& params,
                                                    std::chrono::milliseconds limit) {
    if (auto refused = websocket_upgrade_refusal(request)) co_return std::move(*refused);
    // Agents send no Origin; a web page that reached the listener does.
    if (request.find(http::field::origin) != request.end()) co_return RouteAnswer::status(http::status::forbidden);
    const auto peer = info.tls_peer();
    if (!peer.cert_fingerprint) co_return RouteAnswer::status(http::status::forbidden);
    auto device = device_for_cert(*hub->store, *peer.cert_fingerprint);
    if (!device || !*device) co_return RouteAnswer::status(http::status::forbidden);
    const std::string device_id = **device;

    const auto id = params.find("id");
    const std::string share_id = id == params.end() ? std::string() : id->second;
    auto files = share_files_for_device(*hub, share_id, device_id);
    if (!files) co_return RouteAnswer::status(http::status::not_found);

    // The slot shares the hub's ownership, so the limiter outlives it.
    auto slot = take_download_slot(std::shared_ptr<DownloadLimiter>(hub, share_table(*hub).share_downloads.get()), device_id);
    if (!slot) co_return RouteAnswer::status(http::status::too_many_requests);

    Upgrade upgrade;
    upgrade.read_message_max = share_read_max;
    // A lost upgrade, or a callback that is never called, drops the last
    // copy of the slot and so gives it back.
    upgrade.on_upgraded = [hub, device_id, share_id, files = std::move(*files), slot = std::move(*slot),
                           limit](std::unique_ptr<WebSocket> ws) {
        if (!ws) return;
        auto ex = ws->executor();
        std::shared_ptr<WebSocket> shared(std::move(ws));
        start_connection_task(ex, share_download_session(hub, shared, device_id, share_id, files, slot, limit),
                              "files download");
    };
    co_return RouteAnswer::websocket(std::move(upgrade));
}

RouteHandler share_download_route(std::shared_ptr<Hub> hub, std::chrono::milliseconds limit) {
    return [hub, limit](const HttpRequest& request, const ConnectionInfo& info,
                        const PathParams& params) -> asio::awaitable<RouteAnswer> {
        // A named copy moved in (the GCC 12 note at ConsoleRecord::reply).
        auto kept = hub;
        co_return co_await share_download_request(std::move(kept), request, info, params, limit);
    };
}

}  // namespace kiv::hub
