/*
 * Answers a console's request to share files and ends the uploads of a console by its id. Ending
 * follows the usual order: change the shares under the lock, close their files, then publish.
 */
#include "kiv/hub/shares/shares_requests.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "kiv/hub/shares/share_offers.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

boost::asio::awaitable<void> on_share_files(const Request& r, ConsoleMessage::ShareFiles& m) {
    auto error = handle_share_files(*r.hub, r.console.console_id, r.user.name, r.actor, m.share_id, m.targets, m.files);
    // Must be worked out before error is moved into the answer.
    const bool ok = !error.has_value();
    ConsoleEvent answer{ConsoleEvent::Done{m.request_id, ok, std::move(error)}};
    co_await r.console.reply(std::move(answer));
}

void abandon_console_uploads(Hub& hub, std::uint64_t console_id) {
    std::vector<SharePublication> ended;
    std::vector<std::shared_ptr<UploadFile>> closed;
    const auto now = hub.now_ms();
    share_table(hub).pending_shares.write([&](auto& shares) {
        for (auto& [id, share] : shares) {
            // Completed uploads are left alone, as PCs can still fetch those files without the
            // console.
            if (share.console_id != console_id || share.uploaded) continue;
            // Null while a piece is being written; receive_upload_piece then finds the share ended
            // and drops the file itself.
            if (auto file = end_upload(share, now)) closed.push_back(std::move(file));
            fail_waiting_targets(share, upload_unfinished_text);
            ended.push_back(take_share_view(share));
        }
    });
    closed.clear();
    for (const auto& publication : ended) publish_share(hub, publication);
}

}  // namespace kiv::hub
