#pragma once

// GET "/share/{id}" on the PC listener: a PC with a certificate the lab
// issued and has not revoked fetches a share it is a target of, once the
// upload is complete and while its own status is still "sending". Every
// refusal comes before the upgrade and has an empty body.

#include <chrono>
#include <memory>

#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/shares/share_downloads.hpp"

namespace kiv::hub {

class Hub;

// The WebSocket upgrade into share_download_session, or 403, 404 or 429.
boost::asio::awaitable<RouteAnswer> share_download_request(std::shared_ptr<Hub> hub, const HttpRequest& request,
                                                           const ConnectionInfo& info, const PathParams& params,
                                                           std::chrono::milliseconds limit);

// Tests pass a shorter limit; the product keeps the default.
RouteHandler share_download_route(std::shared_ptr<Hub> hub,
                                  std::chrono::milliseconds limit = share_download_limit);

}  // namespace kiv::hub
