/*
 * Fetches a share over its own WebSocket and cuts the byte stream back into the offered files. The
 * stream carries no file boundaries, so the offered sizes alone decide where one file ends and the
 * next begins. Each frame goes from download_share into ReceivedFiles, which hashes the bytes and,
 * if given a folder, writes them to disk. When the socket ends, judge_download compares the
 * digests with the offer and looks at how the transfer ended.
 */
#include "kiv/sim_agent/share_download.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kiv/common/hex.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool is_share_id(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ReceivedFiles::ReceivedFiles(const std::vector<protocol::SharedFile>& offered,
                             std::optional<std::filesystem::path> folder)
    : folder_(std::move(folder)), hasher_(EVP_MD_CTX_new()) {
    if (!hasher_) kiv::invariant_failed("OpenSSL could not make a SHA-256 context");
    // One entry is kept per offered file, in the offer's order; received starts at 0 and the
    // digest stays empty until the file is finished.
    for (const auto& file : offered) files_.push_back(File{file.size, 0, {}});
    EVP_DigestInit_ex(hasher_, EVP_sha256(), nullptr);
}

ReceivedFiles::~ReceivedFiles() { EVP_MD_CTX_free(hasher_); }

kiv::Status ReceivedFiles::open_current() {
    // Calling this again for a file already open does nothing, so callers may ask before every
    // write. Without a folder the bytes are only hashed and counted.
    if (!folder_ || out_) return kiv::ok();
    std::error_code error;
    std::filesystem::create_directories(*folder_, error);
    if (error) return kiv::fail("could not make " + folder_->string() + ": " + error.message());
    // Files on disk are named by their place in the offer, "0", "1" and so on, so an offered name
    // never becomes part of a path.
    const auto path = *folder_ / std::to_string(current_);
    out_.emplace(path, std::ios::binary | std::ios::trunc);
    if (!*out_) return kiv::fail("could not write " + path.string() + ": " + std::strerror(errno));
    return kiv::ok();
}

kiv::Status ReceivedFiles::close_current() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(hasher_, digest, &length);
    files_[current_].sha256 = kiv::to_hex(std::span<const std::uint8_t>(digest, length));
    // The one hash context serves every file in turn and must be started afresh before the next
    // file's bytes arrive.
    EVP_DigestInit_ex(hasher_, EVP_sha256(), nullptr);
    bool written = true;
    if (out_) {
        out_->close();
        // Errors from earlier writes stay set in the stream, so this one test after closing covers
        // them and the final flush.
        written = !out_->fail();
        out_.reset();
    }
    // The index moves on even when writing failed, which is why the message subtracts one.
    ++current_;
    if (!written) return kiv::fail("could not write file " + std::to_string(current_ - 1));
    return kiv::ok();
}

// Closes the current file once it is full, and any files of size 0 right behind it. Opening first
// makes an empty file appear on disk too.
kiv::Status ReceivedFiles::finish_empty_files() {
    while (current_ < files_.size() && files_[current_].received == files_[current_].size) {
        if (auto opened = open_current(); !opened) return opened;
        if (auto closed = close_current(); !closed) return closed;
    }
    return kiv::ok();
}

kiv::Status ReceivedFiles::take(std::span<const std::uint8_t> bytes) {
    // Empty files ahead of these bytes (or at the very start) are complete.
    if (auto finished = finish_empty_files(); !finished) return finished;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (current_ >= files_.size()) return kiv::fail("more bytes than the offered files hold");
        if (auto opened = open_current(); !opened) return opened;
        auto& file = files_[current_];
        // Full files have been passed already, so n is at least 1 and the loop advances. With
        // sizes 3, 0 and 5, a frame of 8 bytes gives n = 3, closes files 0 and 1, then gives n = 5
        // and closes file 2.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - at, file.size - file.received));
        EVP_DigestUpdate(hasher_, bytes.data() + at, n);
        if (out_) out_->write(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::streamsize>(n));
        file.received += n;
        total_ += n;
        at += n;
        if (auto finished = finish_empty_files(); !finished) return finished;
    }
    return kiv::ok();
}

// The socket is shared, but request, files, gate and hooks are used across suspensions, so the
// caller must keep them alive until the coroutine ends.
asio::awaitable<DownloadEnd> download_share(std::shared_ptr<HubSocket> socket, const ShareRequest& request,
                                            ReceivedFiles& files, HandshakeGate* gate, const DownloadHooks& hooks) {
    DownloadEnd end;
    // Each return goes through here, so the ended hook runs for early failures as well.
    auto finish = [&]() -> DownloadEnd {
        if (hooks.ended) hooks.ended(end);
        return end;
    };
    if (!is_share_id(request.share_id)) {
        end.error = "the share id is not 32 lowercase hexadecimal digits";
        co_return finish();
    }
    unsigned status = 0;
    auto opened = co_await open_hub_socket(*socket, request.host, request.port, "/share/" + request.share_id, gate,
                                           status);
    end.status = status;
    if (!opened) end.error = opened.error().full_text();
    // This hook runs whether or not the socket opened; on success the error is still unset.
    if (hooks.requested) hooks.requested(status, end.error);
    if (!opened) co_return finish();

    // A share of empty files is complete before any frame.
    if (auto started = files.take({}); !started) {
        end.error = started.error().full_text();
        beast::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
        co_return finish();
    }
    socket->read_message_max(share_frame_max);
    beast::flat_buffer buffer(share_frame_max);
    for (;;) {
        auto [error, size] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error == websocket::error::closed) {
                // Beast reads a close frame without a payload as code 0;
                // on the wire that is 1005, "no status code present".
                const auto code = static_cast<unsigned>(socket->reason().code);
                end.close_code = code == websocket::close_code::none ? 1005u : code;
            }
            else end.error = error.message();
            break;
        }
        // The frame counts towards bytes before it is judged, so a frame that is turned down is
        // included.
        end.bytes += size;
        kiv::Status taken = kiv::ok();
        if (socket->got_text()) {
            taken = kiv::fail("a text frame on a download");
        } else {
            const auto data = buffer.data();
            taken = files.take(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
        }
        buffer.consume(buffer.size());
        if (!end.first_frame) {
            end.first_frame = true;
            if (hooks.first_frame) hooks.first_frame();
            // No frame is read during the hold, and the hold is skipped if the first frame was not
            // accepted.
            if (request.hold_after_first.count() > 0 && taken) {
                asio::steady_timer hold(socket->get_executor(), request.hold_after_first);
                co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        // The limit is tested after whole frames: with a limit of 100000 and frames of 65536
        // bytes, the download is cut at 131072.
        if (!taken || (request.stop_after && end.bytes >= *request.stop_after)) {
            if (taken) {
                end.cut = true;
                end.error = "closed by the PC after " + std::to_string(end.bytes) + " bytes";
            } else {
                end.error = taken.error().full_text();
            }
            beast::error_code ignored;
            beast::get_lowest_layer(*socket).socket().close(ignored);
            break;
        }
    }
    co_return finish();
}

FilesVerdict judge_download(const std::vector<protocol::SharedFile>& offered, const ReceivedFiles& files,
                            const DownloadEnd& end) {
    const auto& received = files.files();
    for (std::size_t i = 0; i < offered.size() && i < received.size(); ++i) {
        std::string wanted = offered[i].sha256;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
        // Unfinished files have no digest yet and are passed over, so a damaged file is reported
        // by name even if the transfer also broke off later.
        if (!received[i].sha256.empty() && received[i].sha256 != wanted)
            return FilesVerdict{false, offered[i].name + " arrived damaged"};
    }
    // Having all the bytes is not enough: the hub must also have closed the WebSocket with a close
    // frame. The code's value is not compared here.
    if (!files.complete() || !end.close_code || end.error) return FilesVerdict{false, std::string(stopped_arriving_text)};
    return FilesVerdict{true, std::nullopt};
}

}  // namespace kiv::sim_agent
