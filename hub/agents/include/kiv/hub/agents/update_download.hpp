#pragma once

// GET "/update/{sha256}" on the PC listener: a PC with a current lab
// certificate fetches the package of the update on offer. The hub only
// sends: the package in binary frames of 262,144 bytes (the last one the
// rest), then a close frame without a code. The transfer has 120 s from the
// moment the download gets its turn. The package is opened without
// following a symlink and checksummed as it is read: a file changed since
// the scan never goes out whole, and the folder is scanned again.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub {

class Hub;

// The downloads of the update package now running: the agents' own state,
// kept in the Hub's slot for it.
struct UpdateDownloads {
    std::unique_ptr<DownloadLimiter> update_downloads = new_download_limiter(8);
};

// The limiter, owned by the hub: it lives as long as `hub` does.
std::shared_ptr<DownloadLimiter> update_downloads(const std::shared_ptr<Hub>& hub);

inline constexpr std::size_t update_frame_bytes = 262'144;

struct UpdateDownloadTimes {
    std::chrono::nanoseconds transfer = std::chrono::seconds(120);
};

// 403 for an Origin header or a certificate that names no current PC, 404
// for any other text than the offer's SHA-256, 429 for a PC's fifth
// download; else the upgrade into update_download_session.
RouteHandler update_download_request(std::shared_ptr<Hub> hub, UpdateDownloadTimes times = {});

// Waits for the slot's turn, then streams the offer's package. The offer is
// the one the request saw; a later scan does not change a running download.
boost::asio::awaitable<void> update_download_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                                     std::string device_id, std::shared_ptr<const SignedUpdate> offer,
                                                     DownloadSlot slot, UpdateDownloadTimes times = {});

}  // namespace kiv::hub
