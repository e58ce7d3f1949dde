/*
 * Finds the stored files a PC may fetch and streams them over its WebSocket. The list is built
 * under the shares lock and copied out, so the transfer itself runs without that lock. A session
 * waits for its slot, starts a deadline coroutine beside itself, then alternates one disk read on
 * the blocking pool with one frame written. Session and deadline share a DownloadClock: whichever
 * marks it decided first settles how the connection ends, and the other then leaves the socket
 * alone.
 */
#include "kiv/hub/shares/share_downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger& shares_log() {
    static const log::Logger logger{"kiv_hub::shares"};
    return logger;
}

std::string errno_text(int error) { return std::system_category().message(error); }

// A share's file open for reading; closed with its last owner.
class ReadFile {
public:
    explicit ReadFile(int fd) : fd_(fd) {}
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile() { ::close(fd_); }

    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs the hub starts.
    static Result<std::shared_ptr<ReadFile>> open(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(errno_text(errno));
        return std::make_shared<ReadFile>(fd);
    }

    // Exactly `out.size()` bytes, or "early eof" when the file ends first.
    Status read_exactly(std::span<std::uint8_t> out) {
        // One read may return fewer bytes than asked for, so the loop continues behind what it
        // already has.
        std::size_t done = 0;
        while (done < out.size()) {
            const auto n = ::read(fd_, out.data() + done, out.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno_text(errno));
            }
            // Zero means end of file. Without this exit a file shorter than its offered size would
            // keep the loop running forever.
            if (n == 0) return fail("early eof");
            done += static_cast<std::size_t>(n);
        }
        return ok();
    }

private:
    int fd_;
};

// Decided once, on the connection's strand: the transfer ended, or its
// time ran out first.
struct DownloadClock {
    // A plain flag is enough because both coroutines touch it on the same strand.
    bool decided = false;
    // Tells the session that the deadline has already logged the end and aborted the socket.
    bool timed_out = false;
    Notify decided_notify;
};

asio::awaitable<void> download_deadline(std::shared_ptr<DownloadClock> clock, std::shared_ptr<WebSocket> ws,
                                        std::chrono::milliseconds limit, std::string device_id,
                                        std::string share_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    // as_tuple turns the cancellation of the losing wait into a returned error code instead of an
    // exception.
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto decided = clock->decided_notify.async_wait(asio::as_tuple(asio::use_awaitable));
    // Resumes when either wait completes and cancels the other, so a finished download does not
    // keep its timer for the rest of the limit.
    co_await (std::move(expired) || std::move(decided));
    // The flag is tested, not which wait won: the timer may fire just as the transfer ends, and
    // then the finished transfer counts.
    if (clock->decided) co_return;
    clock->decided = true;
    // Set before the abort, so that a session whose write fails because of it finds the reason
    // here.
    clock->timed_out = true;
    shares_log().warn("files download took too long; ended", {{"device", device_id}, {"share", share_id}});
    // No close frame: a PC that stopped reading would never answer it.
    ws->abort();
}

// The pool's work is handed over by functions that are no coroutines, so
// that no temporary lives across a co_await (the GCC 12 note at
// ConsoleRecord::reply).
asio::awaitable<Result<std::shared_ptr<ReadFile>>> open_on_pool(BlockingPool& pool,
                                                                 const std::filesystem::path& path) {
    // The path is copied into the job, which runs on another thread.
    auto job = [path]() { return ReadFile::open(path); };
    return run_blocking(pool, std::string("open a shared file"), std::move(job));
}

asio::awaitable<Status> read_on_pool(BlockingPool& pool, const std::shared_ptr<ReadFile>& file,
                                     std::vector<std::uint8_t>& bytes) {
    // The job shares ownership of the file but holds only a pointer to the vector. The caller must
    // keep the vector alive and unresized until the result is awaited.
    auto job = [file, out = &bytes]() { return file->read_exactly(std::span<std::uint8_t>(out->data(), out->size())); };
    return run_blocking(pool, std::string("read a shared file"), std::move(job));
}

// Every file in order, each frame written before the next read, then the
// close frame with no status code. A PC removed from the lab meanwhile gets
// no further frame.
asio::awaitable<Status> send_share_files(Hub& hub, WebSocket& ws, const std::vector<DownloadFile>& files,
                                         const std::string& device_id) {
    // Shared because the write takes an owner of the bytes. One buffer serves every frame, since
    // the next read starts only after the write has completed.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    buffer->reserve(download_frame_max);
    for (const auto& file : files) {
        auto opened = co_await open_on_pool(*hub.blocking, file.path);
        if (!opened) co_return fail(opened.error());
        const auto reading = std::move(*opened);
        // Counts down from the offered size. An empty file is still opened, so a missing one fails
        // the download, but it produces no frame.
        std::uint64_t remaining = file.size;
        while (remaining > 0) {
            // A file of 600,000 bytes goes out as 262,144, 262,144 and 75,712 bytes. A frame never
            // holds bytes of two files.
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, download_frame_max));
            buffer->resize(size);
            auto read = co_await read_on_pool(*hub.blocking, reading, *buffer);
            if (!read) co_return fail(read.error());
            // Asked after the read and right before the write, because the PC can be removed while
            // the pool is reading.
            if (!hub.devices.contains(device_id)) co_return fail(std::string(removed_pc_download_text));
            // A second owner is moved into the write, and buffer stays set for the next round.
            auto frame = buffer;
            if (auto ec = co_await ws.write_binary(std::move(frame))) co_return fail(ec.message());
            remaining -= size;
        }
    }
    // Code 1005 is "none": a close frame without a payload.
    std::string no_reason;
    if (auto ec = co_await ws.close(1005, std::move(no_reason))) co_return fail(ec.message());
    co_return ok();
}

}  // namespace

std::optional<std::vector<DownloadFile>> share_files_for_device(Hub& hub, std::string_view share_id,
                                                                const std::string& device_id) {
    // Refuses a malformed id before the lock is taken.
    if (!is_share_id(share_id)) return std::nullopt;
    return share_table(hub).pending_shares.read([&](const auto& shares) -> std::optional<std::vector<DownloadFile>> {
        auto it = shares.find(std::string(share_id));
        if (it == shares.end()) return std::nullopt;
        const auto& share = it->second;
        if (!share.uploaded) return std::nullopt;
        const bool sending = std::any_of(share.targets.begin(), share.targets.end(), [&](const auto& target) {
            return target.device_id == device_id && target.status == protocol::FileStatus::sending;
        });
        if (!sending) return std::nullopt;
        const auto folder = share_folder(hub.shares_dir, share.id);
        std::vector<DownloadFile> files;
        for (std::size_t i = 0; i < share.files.size(); ++i) {
            // The path uses the file's index, never its offered name: the third file is "2" in the
            // share's folder.
            files.push_back({folder / std::to_string(i), share.files[i].size});
        }
        return files;
    });
}

asio::awaitable<void> share_download_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                             std::string device_id, std::string share_id,
                                             std::vector<DownloadFile> files, DownloadSlot slot,
                                             std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    // The copy is used up by the wait, while slot stays here for the release below.
    auto waiting = slot;
    auto turn = co_await acquire_download_slot(std::move(waiting));
    if (!turn) {
        ws->abort();
        co_return;
    }
    auto clock = std::make_shared<DownloadClock>();
    // Started only after the turn came, so time spent queueing does not count against the limit.
    // The task gets its own copies and shared owners, as it may outlast this coroutine.
    start_connection_task(ex, download_deadline(clock, ws, limit, device_id, share_id), "files download deadline");

    auto sent = co_await send_share_files(*hub, *ws, files, device_id);
    // Given back before the outcome is looked at, so success, failure and timeout all free the
    // place for the next download.
    slot.release();
    if (clock->timed_out) co_return;
    // Set before the notification, because the deadline tests the flag when it wakes.
    clock->decided = true;
    clock->decided_notify.notify();
    // A complete transfer has already sent its close frame. A partial one is aborted instead, so
    // the PC does not see a normal end.
    if (!sent) {
        shares_log().debug("files download ended early: " + sent.error().full_text(),
                           {{"device", device_id}, {"share", share_id}});
        ws->abort();
    }
}

}  // namespace kiv::hub
