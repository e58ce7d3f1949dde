// A simulated PC's side of sharing: on each `files` message it fetches the
// share by its behaviour, judges what arrived and reports. A file of its
// own, so that files_mode (which sim_pc.hpp includes) never includes the PC.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/sim_agent/files_mode.hpp"
#include "kiv/sim_agent/sim_pc.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;

namespace {

const kiv::log::Logger logger{"kiv_sim_agent"};

// The error key is always present, as null when the report has none, so each verdict event has the
// same three fields.
EventFields report_fields(const std::string& share, const FilesReport& report) {
    EventFields fields{{"share", share}, {"status", protocol::text_of(report.status)}, {"error", nullptr}};
    if (report.error) fields["error"] = *report.error;
    return fields;
}

}  // namespace

// Both the coroutine and its completion handler run on the PC's strand. The handler holds self,
// which keeps the PC alive until the fetch has ended, and it logs an exception instead of letting
// it escape.
void SimPc::start_fetch(protocol::HubMessage::Files offer) {
    if (setup_.files.kind == FilesKind::ignore) return;
    asio::co_spawn(strand_, fetch_share(std::move(offer)),
                   asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr error) {
                       if (error) logger.error("simulated PC download ended by an exception", {{"pc", self->id()}});
                   }));
}

// Runs one download over a socket of its own and writes its events. share and files are references
// that must outlive every suspension, so callers await this directly from the frame that owns
// them.
asio::awaitable<DownloadEnd> SimPc::fetch_once(const std::string& share, ShareRequest request, ReceivedFiles& files) {
    auto& events = *shared_->events;
    auto socket = std::make_shared<HubSocket>(strand_, *tls_);
    // Listed before the stop check and the first await, so the socket is already in downloads_
    // while its download runs.
    downloads_.push_back(socket);
    if (stopping_) co_return DownloadEnd{0, false, std::nullopt, std::string("the run is ending"), false, 0};
    DownloadHooks hooks;
    hooks.requested = [&](unsigned status, const std::optional<std::string>& error) {
        EventFields fields{{"share", share}, {"status", status}};
        // Status 101 is the WebSocket upgrade, so an error text is recorded only when the request
        // got some other answer.
        if (status != 101 && error) fields["error"] = *error;
        events.write(id(), "files_requested", fields);
    };
    hooks.first_frame = [&] { events.write(id(), "files_first_frame", {{"share", share}}); };
    hooks.ended = [&](const DownloadEnd& end) {
        EventFields fields{{"share", share}, {"bytes", end.bytes}};
        // The event carries a close code or an error, never both, and the code wins. With neither,
        // the error reads "ended".
        if (end.close_code) fields["code"] = *end.close_code;
        else fields["error"] = end.error.value_or("ended");
        events.write(id(), "files_ended", fields);
    };
    // The hooks capture locals by reference, which holds because this frame stays suspended here
    // until the download returns.
    auto end = co_await download_share(socket, request, files, shared_->gate.get(), hooks);
    // Removes this socket and sweeps out entries whose socket is already gone.
    std::erase_if(downloads_, [&](const std::weak_ptr<HubSocket>& held) {
        auto open = held.lock();
        return !open || open == socket;
    });
    co_return end;
}

// Fetches in the way the behaviour asks, leaving the result in files and end, which the code after
// the switch judges. A branch that returns early writes no verdict and sends no report.
asio::awaitable<void> SimPc::fetch_share(protocol::HubMessage::Files offer) {
    auto& events = *shared_->events;
    const auto& options = shared_->options;
    const FilesBehaviour behaviour = setup_.files;
    const std::string share = offer.share_id;
    ShareRequest request{options.hub_host, options.hub_port, share, std::nullopt, std::nullopt,
                         std::chrono::milliseconds(0)};
    // The share id names the folder only once it is known to be one.
    if (options.files_dir && is_share_id(share)) request.folder = *options.files_dir / id() / share;

    // Held by pointer because a retry or the parallel case swaps in another set.
    auto files = std::make_unique<ReceivedFiles>(offer.files, request.folder);
    DownloadEnd end;
    switch (behaviour.kind) {
        case FilesKind::drop_after:
        case FilesKind::leave_after: {
            // Only this copy carries the cut, so a second try with request runs to its end.
            ShareRequest cut = request;
            cut.stop_after = behaviour.bytes;
            end = co_await fetch_once(share, cut, *files);
            // A download that ended before the cut goes straight to the verdict.
            if (!end.cut) break;
            if (behaviour.kind == FilesKind::leave_after) {
                leave_agent();
                co_return;
            }
            if (!options.files_retry_ms) co_return;
            asio::steady_timer pause(strand_, std::chrono::milliseconds(*options.files_retry_ms));
            // as_tuple hands a cancelled wait back as a value instead of throwing, so stopping_
            // has to be checked next.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (stopping_) co_return;
            // A fresh set, so bytes from the cut download don't count towards the second one.
            files = std::make_unique<ReceivedFiles>(offer.files, request.folder);
            end = co_await fetch_once(share, request, *files);
            break;
        }
        case FilesKind::hold: {
            ShareRequest held = request;
            held.hold_after_first = std::chrono::milliseconds(behaviour.ms);
            end = co_await fetch_once(share, held, *files);
            break;
        }
        case FilesKind::parallel: {
            // n downloads at once; the first keeps the bytes, the verdict
            // is the first good one's, else the first's.
            struct Run {
                std::unique_ptr<ReceivedFiles> files;
                DownloadEnd end;
            };
            // Shared with every spawned download. All entries are added before the first spawn, so
            // the vector never moves them while downloads run.
            auto runs = std::make_shared<std::vector<Run>>();
            for (unsigned i = 0; i < behaviour.count; ++i)
                runs->push_back(Run{std::make_unique<ReceivedFiles>(offer.files, i == 0 ? request.folder : std::nullopt),
                                    {}});
            auto left = std::make_shared<unsigned>(behaviour.count);
            // Never expires by itself. It serves as a signal: the last download to end cancels it,
            // and the wait loop then finds the count at 0.
            auto all_ended = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
            for (unsigned i = 0; i < behaviour.count; ++i) {
                ShareRequest one = request;
                if (i > 0) one.folder.reset();
                // co_spawn keeps the lambda, and with it the captures, until the coroutine ends.
                // Only the first download has a folder, so the others don't write to the same
                // place.
                asio::co_spawn(
                    strand_,
                    [self = shared_from_this(), runs, i, one, share]() -> asio::awaitable<void> {
                        (*runs)[i].end = co_await self->fetch_once(share, one, *(*runs)[i].files);
                    },
                    asio::bind_executor(strand_, [left, all_ended](std::exception_ptr) {
                        // Counts a download that threw as well, otherwise the wait would never
                        // end. With three downloads, left goes 3, 2, 1, 0 and the third one
                        // cancels the timer.
                        if (--*left == 0) all_ended->cancel();
                    }));
            }
            while (*left > 0) co_await all_ended->async_wait(asio::as_tuple(asio::use_awaitable));
            std::size_t chosen = 0;
            for (std::size_t i = 0; i < runs->size(); ++i)
                if (judge_download(offer.files, *(*runs)[i].files, (*runs)[i].end).ok) {
                    chosen = i;
                    break;
                }
            files = std::move((*runs)[chosen].files);
            end = (*runs)[chosen].end;
            break;
        }
        // The remaining kinds download normally and can differ only in what they report. ignore
        // was turned away in start_fetch.
        default:
            end = co_await fetch_once(share, request, *files);
            break;
    }

    const FilesVerdict verdict = judge_download(offer.files, *files, end);
    // The event is written even when report_for returns nothing, so a PC that stays silent towards
    // the hub still leaves its verdict in the events.
    events.write(id(), "files_verdict", report_fields(share, checked_report(behaviour, verdict)));
    if (auto report = report_for(behaviour, verdict)) send_files_status(share, std::move(*report));
}

}  // namespace kiv::sim_agent
