#include "kiv/hub/agents/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/updates.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

const log::Logger& updates_log() {
    static const log::Logger logger{"kiv_hub::updates"};
    return logger;
}

// How a transfer ended early: the failure's text, and whether the file is no
// longer the package that was checked when the offer was made.
struct SendFailure {
    std::string text;
    bool package_changed = false;
};

// The package file, opened once and read piece by piece on the blocking
// pool; only a regular file is read, never through a symlink. Its SHA-256
// grows with every piece read, so the bytes are checked against the signed
// manifest without a second read.
class PackageFile {
public:
    PackageFile() : digest_(EVP_MD_CTX_new()) {}
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile() {
        if (fd_ >= 0) ::close(fd_);
        EVP_MD_CTX_free(digest_);
    }

    std::optional<SendFailure> open(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd_ < 0 && errno == ELOOP) return SendFailure{"the package is a symlink", true};
        if (fd_ < 0) return SendFailure{std::strerror(errno), false};
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return SendFailure{"not a regular file", true};
        if (!digest_ || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
            return SendFailure{"could not start the checksum", false};
        }
        return std::nullopt;
    }

    // Fills `piece` whole and adds it to the checksum, or fails ("early eof"
    // when the file ends sooner).
    std::optional<std::string> read_exactly(std::vector<std::uint8_t>& piece) {
        std::size_t done = 0;
        while (done < piece.size()) {
            const auto got = ::read(fd_, piece.data() + done, piece.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::string(std::strerror(errno));
            if (got == 0) return std::string("early eof");
            done += static_cast<std::size_t>(got);
        }
        if (EVP_DigestUpdate(digest_, piece.data(), piece.size()) != 1) return std::string("could not checksum");
        return std::nullopt;
    }

    // The SHA-256 of everything read, as 64 lowercase hex digits.
    std::string sha256() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest_, out, &length) != 1) return {};
        return to_hex(std::span<const std::uint8_t>(out, length));
    }

private:
    int fd_ = -1;
    EVP_MD_CTX* digest_;
};

// Not coroutines, so their closures are no temporaries of a co_await (the
// GCC 12 note at ConsoleRecord::reply); every parameter is moved on.
asio::awaitable<std::optional<SendFailure>> open_package(Hub& hub, std::shared_ptr<PackageFile> file,
                                                         std::filesystem::path path) {
    return run_blocking(*hub.blocking, "package open",
                        [file = std::move(file), path = std::move(path)] { return file->open(path); });
}

asio::awaitable<std::optional<std::string>> read_piece(Hub& hub, std::shared_ptr<PackageFile> file,
                                                       std::shared_ptr<std::vector<std::uint8_t>> piece) {
    return run_blocking(*hub.blocking, "package read",
                        [file = std::move(file), piece = std::move(piece)] { return file->read_exactly(*piece); });
}

// Sends the package, then the close frame without a code. The last frame
// goes only when the bytes read match the signed checksum: a package
// changed since the scan never reaches the PC whole. A PC removed from the
// lab meanwhile gets no further frame.
asio::awaitable<std::optional<SendFailure>> send_package(Hub& hub, WebSocket& ws, const SignedUpdate& offer,
                                                         const std::string& device_id) {
    auto file = std::make_shared<PackageFile>();
    auto path = offer.package;
    if (auto opened = co_await open_package(hub, file, std::move(path))) co_return opened;
    // One buffer for the whole transfer, filled just before each frame.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::min<std::uint64_t>(offer.size, update_frame_bytes));
    const std::shared_ptr<const std::vector<std::uint8_t>> frame = buffer;
    std::uint64_t remaining = offer.size;
    while (remaining > 0) {
        buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, update_frame_bytes)));
        if (auto read = co_await read_piece(hub, file, buffer)) co_return SendFailure{std::move(*read), false};
        remaining -= buffer->size();
        if (remaining == 0 && file->sha256() != offer.sha256) {
            co_return SendFailure{"the package does not match its signed checksum", true};
        }
        if (!hub.devices.contains(device_id)) co_return SendFailure{std::string(removed_pc_download_text), false};
        if (auto error = co_await ws.write_binary(frame)) co_return SendFailure{error.message(), false};
    }
    const auto no_code = static_cast<std::uint16_t>(boost::beast::websocket::close_code::none);
    const std::string no_reason;
    if (auto error = co_await ws.close(no_code, no_reason)) co_return SendFailure{error.message(), false};
    co_return std::nullopt;
}

}  // namespace

RouteHandler update_download_request(std::shared_ptr<Hub> hub, UpdateDownloadTimes times) {
    return [hub, times](const HttpRequest& request, const ConnectionInfo& info,
                        const PathParams& params) -> asio::awaitable<RouteAnswer> {
        if (auto refused = websocket_upgrade_refusal(request)) co_return std::move(*refused);
        // PCs send no Origin; a web page that reached the listener does.
        if (request.find(http::field::origin) != request.end()) co_return RouteAnswer::status(http::status::forbidden);
        const auto peer = info.tls_peer();
        if (!peer.cert_fingerprint) co_return RouteAnswer::status(http::status::forbidden);
        auto device = device_for_cert(*hub->store, *peer.cert_fingerprint);
        if (!device || !*device) co_return RouteAnswer::status(http::status::forbidden);
        const auto offer = held_update(*hub);
        // The parameter is only compared, never used as a path.
        const auto wanted = params.find("sha256");
        if (!offer || wanted == params.end() || wanted->second != offer->sha256) {
            co_return RouteAnswer::status(http::status::not_found);
        }
        auto slot = take_download_slot(update_downloads(hub), **device);
        if (!slot) co_return RouteAnswer::status(http::status::too_many_requests);
        Upgrade upgrade;
        upgrade.read_message_max = 4096;  // the PC sends nothing but its close
        // The slot rides in the callback: it goes back when the callback is
        // dropped, whether or not the upgrade happened.
        upgrade.on_upgraded = [hub, times, device_id = **device, offer, slot = *slot](std::unique_ptr<WebSocket> ws) {
            if (!ws) return;
            auto ex = ws->executor();
            std::shared_ptr<WebSocket> shared(std::move(ws));
            start_connection_task(ex, update_download_session(hub, shared, device_id, offer, slot, times),
                                  "update download");
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    };
}

asio::awaitable<void> update_download_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                              std::string device_id, std::shared_ptr<const SignedUpdate> offer,
                                              DownloadSlot slot, UpdateDownloadTimes times) {
    // The route's callback may keep its copy of the slot for a while; the
    // place goes back when the session ends, on every path.
    struct ReleaseAtEnd {
        DownloadSlot& slot;
        ~ReleaseAtEnd() { slot.release(); }
    } release_at_end{slot};
    if (auto turn = co_await acquire_download_slot(slot); !turn) {
        updates_log().debug("update download ended early: " + turn.error().full_text(), {{"device", device_id}});
        co_return;
    }
    // From the turn on the transfer has its limit; a peer that stops reading
    // is cut off without a close frame.
    struct Watch {
        bool done = false;
        bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>();
    auto timer = std::make_shared<asio::steady_timer>(ws->executor());
    timer->expires_after(times.transfer);
    asio::co_spawn(
        ws->executor(),
        [timer, watch, ws, device_id]() -> asio::awaitable<void> {
            auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (error || watch->done) co_return;
            watch->timed_out = true;
            updates_log().warn("update download took too long; ended", {{"device", device_id}});
            ws->abort();
        },
        asio::detached);
    auto failed = co_await send_package(*hub, *ws, *offer, device_id);
    watch->done = true;
    // A time in the past, not a cancel: a wait that only starts after this
    // (a transfer that ended at once) ends at once too, instead of holding
    // the connection for the whole limit.
    timer->expires_at(asio::steady_timer::time_point::min());
    if (failed && failed->package_changed) {
        // The file under the offer's name is not what was checked; the scan
        // decides again what is on offer.
        updates_log().error("update download ended: the package changed since it was checked: " + failed->text,
                            {{"device", device_id}});
        // The PC is not kept waiting through the scan.
        ws->abort();
        co_await scan_signed_update(*hub);
    } else if (failed && !watch->timed_out) {
        updates_log().debug("update download ended early: " + failed->text, {{"device", device_id}});
    }
}

std::shared_ptr<DownloadLimiter> update_downloads(const std::shared_ptr<Hub>& hub) {
    auto& downloads = hub->update_download_slots.get([] { return std::make_shared<UpdateDownloads>(); });
    return {hub, downloads.update_downloads.get()};
}

}  // namespace kiv::hub
