/*
 * Takes upload pieces from a console, writes them to disk and offers the finished files to the
 * waiting PCs. A piece is checked under the pending_shares lock, written on the blocking pool
 * without it, and recorded under the lock again, with an UploadCursor carrying the file and
 * progress in between. Pieces of one share must be handled one after another, because the share
 * lacks its open file until the cursor is put back. Views and offers go out after the lock is
 * released.
 */
#include "kiv/hub/shares/share_uploads.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"
#include "kiv/hub/shares/upload_frame.hpp"

namespace kiv::hub {

namespace {

const log::Logger& shares_log() {
    static const log::Logger logger{"kiv_hub::shares"};
    return logger;
}

// The error path of a piece, under the shares lock: the upload is over for
// good and every target still waiting for it fails.
SharePublication fail_upload(PendingShare& share, const std::string& text, std::uint64_t now_ms,
                             std::vector<std::shared_ptr<UploadFile>>& closed) {
    // The exact cause goes to the log, while the targets get the general upload_unfinished_text.
    shares_log().warn("upload failed: " + text, {{"share", share.id}});
    if (auto file = end_upload(share, now_ms)) closed.push_back(std::move(file));
    fail_waiting_targets(share, upload_unfinished_text);
    return take_share_view(share);
}

bool still_sending(const protocol::ShareView& view) {
    return std::any_of(view.targets.begin(), view.targets.end(),
                       [](const auto& t) { return t.status == protocol::FileStatus::sending; });
}

// A completed upload with targets still sending goes to offer_uploaded_files, which takes and
// publishes a later view, so this one is left unsent. The gap in the numbers is harmless. A failed
// upload, or one whose targets have all failed meanwhile, is published directly.
void announce(Hub& hub, const std::optional<SharePublication>& publication, bool upload_failed) {
    if (!publication) return;
    if (!upload_failed && publication->view.uploaded && still_sending(publication->view)) {
        offer_uploaded_files(hub, publication->id);
    } else {
        publish_share(hub, *publication);
    }
}

// The pool's work is handed over by a function that is no coroutine, so
// that no temporary lives across the caller's co_await (the GCC 12 note at
// ConsoleRecord::reply).
boost::asio::awaitable<Status> write_on_pool(BlockingPool& pool, UploadCursor& cursor,
                                             std::span<const std::uint8_t> data) {
    // The job holds just a pointer and a span, so the cursor and the piece's bytes must outlive
    // it. The caller's coroutine keeps the cursor alive by awaiting the result.
    auto job = [work = &cursor, data]() -> Status { return write_upload_piece(*work, data); };
    return run_blocking(pool, std::string("upload piece"), std::move(job));
}

}  // namespace

// The frame is not copied, so its bytes must stay valid until this coroutine ends. The hub is held
// by a shared pointer of its own across the suspension.
boost::asio::awaitable<void> receive_upload_piece(std::shared_ptr<Hub> hub, std::uint64_t console_id,
                                                  std::span<const std::uint8_t> frame) {
    auto parsed = parse_upload_frame(frame);
    if (auto* refused = std::get_if<std::string>(&parsed)) {
        shares_log().debug("upload frame dropped: " + *refused);
        co_return;
    }
    const UploadFrame piece = std::get<UploadFrame>(parsed);
    const std::string share_id = to_hex(std::span<const std::uint8_t>(piece.share_id));

    // Checked under the lock; the file and its hash leave the share while
    // the piece is written.
    std::optional<UploadCursor> cursor;
    std::optional<SharePublication> publication;
    std::vector<std::shared_ptr<UploadFile>> closed;
    {
        const auto now = hub->now_ms();
        share_table(*hub).pending_shares.write([&](auto& shares) {
            auto it = shares.find(share_id);
            // A share of another console is treated like an unknown one: the piece is dropped and
            // the share is left untouched.
            if (it == shares.end() || it->second.console_id != console_id) {
                shares_log().debug("upload for a share this console did not start dropped", {{"share", share_id}});
            } else if (!it->second.uploading || it->second.uploaded) {
                shares_log().warn("upload failed: the upload is already complete", {{"share", share_id}});
            } else {
                auto& share = it->second;
                const std::size_t current = *share.uploading;
                if (piece.file_index != current) {
                    publication = fail_upload(share,
                                              "piece of file " + std::to_string(piece.file_index) + " while file " +
                                                  std::to_string(current) + " uploads",
                                              now, closed);
                } else if (current >= share.files.size() ||
                           share.received + piece.data.size() > share.files[current].size) {
                    publication = fail_upload(share, "more bytes than the file's size", now, closed);
                } else {
                    cursor = take_upload_cursor(share, hub->shares_dir);
                }
            }
        });
    }
    // Dropping the references here keeps the closing of files out of the lock.
    closed.clear();
    if (!cursor) {
        announce(*hub, publication, true);
        co_return;
    }

    auto written = co_await write_on_pool(*hub->blocking, *cursor, piece.data);

    bool failed = false;
    {
        const auto now = hub->now_ms();
        share_table(*hub).pending_shares.write([&](auto& shares) {
            auto it = shares.find(share_id);
            // Ended meanwhile (the console went away, or the share expired):
            // what was taken is closed below and nothing else changes.
            if (it != shares.end() && it->second.console_id == console_id && it->second.uploading &&
                !it->second.uploaded) {
                auto& share = it->second;
                if (!written) {
                    // The share's own open_file is empty during the write, so end_upload cannot
                    // return this file and it has to be collected from the cursor.
                    closed.push_back(std::move(cursor->file));
                    failed = true;
                    publication = fail_upload(share, written.error().full_text(), now, closed);
                } else {
                    // Read before the cursor is moved away on the next line.
                    const bool finished = cursor->finished;
                    put_upload_cursor(share, std::move(*cursor), now);
                    // Only a piece that was written restarts the idle time that expire_share
                    // measures.
                    share.last_piece_at = now;
                    // Progress within an upload is not published; consoles hear of it once the
                    // last file is complete.
                    if (finished) publication = take_share_view(share);
                }
            }
        });
    }
    closed.clear();
    // If the share ended during the write, this lets go of the file that was never put back.
    cursor.reset();
    announce(*hub, publication, failed);
}

// Works in three steps so that the pending_shares and devices locks are not held together: copy
// the offer, send it, then record who could not be told. The share may vanish between the steps
// and is therefore looked up again.
void offer_uploaded_files(Hub& hub, const std::string& share_id) {
    protocol::HubMessage::Files offer;
    std::vector<std::string> waiting;
    const bool known = share_table(hub).pending_shares.read([&](const auto& shares) {
        auto it = shares.find(share_id);
        if (it == shares.end()) return false;
        const auto& share = it->second;
        shares_log().info("files uploaded; PCs fetch them", {{"share", share_id}, {"files", share.files.size()}});
        offer.share_id = share.id;
        offer.from = share.by;
        for (const auto& file : share.files) offer.files.push_back({file.name, file.size, file.sha256.value_or("")});
        for (const auto& target : share.targets) {
            // Targets that failed during the upload, such as PCs that disconnected, get no offer.
            if (target.status == protocol::FileStatus::sending) waiting.push_back(target.device_id);
        }
        return true;
    });
    if (!known) return;
    std::sort(waiting.begin(), waiting.end());
    const protocol::HubMessage message{std::move(offer)};

    std::vector<std::string> untold;
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& id : waiting) {
            auto it = devices.find(id);
            // An unknown device, a missing link and a message that was not accepted all count as
            // not told.
            if (it == devices.end() || !it->second.link || it->second.link->try_send(message) != TrySend::sent) {
                untold.push_back(id);
            }
        }
    });

    auto publication = share_table(hub).pending_shares.write([&](auto& shares) -> std::optional<SharePublication> {
        auto it = shares.find(share_id);
        if (it == shares.end()) return std::nullopt;
        for (auto& target : it->second.targets) {
            if (std::find(untold.begin(), untold.end(), target.device_id) == untold.end()) continue;
            target.status = protocol::FileStatus::failed;
            target.error = std::string(share_pc_disconnected_text);
        }
        // Taken even if every PC was told, since this view is the one that shows consoles the
        // finished upload. If nobody could be told, it is already done and publish_share settles
        // the share.
        return take_share_view(it->second);
    });
    if (publication) publish_share(hub, *publication);
}

}  // namespace kiv::hub
