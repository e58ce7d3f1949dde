#include "kiv/hub/shares/shares_requests.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "kiv/hub/shares/share_offers.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/upload_file.hpp"
#include "kiv/hub/usage/usage_requests.hpp"

namespace kiv::hub {

using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

boost::asio::awaitable<bool> handle_share_request(const std::shared_ptr<Hub>& hub, const ConsoleRecord& console,
                                                  const ConsoleUser& user, const std::string& actor,
                                                  const protocol::ConsoleMessage& message) {
    std::optional<ConsoleEvent> answer;
    if (auto* m = std::get_if<ConsoleMessage::SetUsageReports>(&message.value)) {
        auto error = handle_set_usage_reports(*hub, actor, m->on);
        const bool ok = !error.has_value();
        answer = ConsoleEvent{ConsoleEvent::Done{m->request_id, ok, std::move(error)}};
    } else if (auto* m = std::get_if<ConsoleMessage::ShareFiles>(&message.value)) {
        auto error = handle_share_files(*hub, console.console_id, user.name, actor, m->share_id, m->targets, m->files);
        const bool ok = !error.has_value();
        answer = ConsoleEvent{ConsoleEvent::Done{m->request_id, ok, std::move(error)}};
    } else if (auto* m = std::get_if<ConsoleMessage::PreviewUsageReport>(&message.value)) {
        const std::string request_id = m->request_id;
        // A named copy moved in: an argument built inside the awaited call
        // is what GCC 12 destroys twice (the note at ConsoleRecord::reply).
        auto preview_hub = hub;
        auto report = co_await spawn_usage_preview(std::move(preview_hub));
        answer = ConsoleEvent{ConsoleEvent::UsagePreview{request_id, std::move(report)}};
    }
    if (!answer) co_return false;
    co_await console.reply(std::move(*answer));
    co_return true;
}

void abandon_console_uploads(Hub& hub, std::uint64_t console_id) {
    std::vector<SharePublication> ended;
    std::vector<std::shared_ptr<UploadFile>> closed;
    const auto now = hub.now_ms();
    hub.pending_shares.write([&](auto& shares) {
        for (auto& [id, share] : shares) {
            if (share.console_id != console_id || share.uploaded) continue;
            if (auto file = end_upload(share, now)) closed.push_back(std::move(file));
            fail_waiting_targets(share, upload_unfinished_text);
            ended.push_back(take_share_view(share));
        }
    });
    closed.clear();
    for (const auto& publication : ended) publish_share(hub, publication);
}

}  // namespace kiv::hub
