#include "kiv/hub/share_status.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "kiv/common/log.hpp"
#include "kiv/hub/upload_file.hpp"

namespace kiv::hub {

namespace {

const log::Logger& shares_log() {
    static const log::Logger logger{"kiv_hub::shares"};
    return logger;
}

}  // namespace

bool share_done(const PendingShare& share) {
    return share.uploaded && std::none_of(share.targets.begin(), share.targets.end(), [](const auto& t) {
               return t.status == protocol::FileStatus::sending;
           });
}

protocol::ShareView share_view(const PendingShare& share) {
    protocol::ShareView view;
    view.id = share.id;
    view.by = share.by;
    view.at = share.at;
    for (const auto& file : share.files) view.files.push_back({file.name, file.size});
    view.targets = share.targets;
    std::stable_sort(view.targets.begin(), view.targets.end(),
                     [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    view.uploaded = share.uploaded;
    view.done = share_done(share);
    return view;
}

void fail_waiting_targets(PendingShare& share, std::string_view error) {
    for (auto& target : share.targets) {
        if (target.status != protocol::FileStatus::sending) continue;
        target.status = protocol::FileStatus::failed;
        target.error = std::string(error);
    }
}

std::shared_ptr<UploadFile> end_upload(PendingShare& share, std::uint64_t now_ms) {
    auto file = std::move(share.open_file);
    share.open_file.reset();
    share.uploading.reset();
    share.uploaded = true;
    share.uploaded_at = now_ms;
    return file;
}

std::string share_audit_detail(const PendingShare& share) {
    std::string out;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < share.files.size(); ++i) {
        const auto size = share.files[i].size;
        total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
        if (i >= 5) continue;
        if (i) out += ", ";
        out += share.files[i].name;
    }
    if (share.files.size() > 5) out += ", \u2026 (+" + std::to_string(share.files.size() - 5) + ")";
    char mib[64];
    std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(total) / 1'048'576.0);
    return out + " \u00b7 " + mib + " MB";
}

std::optional<SharePublication> expire_share(std::uint64_t now_ms, PendingShare& share,
                                             std::vector<std::shared_ptr<UploadFile>>& closed) {
    if (share.uploaded) {
        if (age_ms(now_ms, share.uploaded_at) <= pcs_answer_ms || share_done(share)) return std::nullopt;
        fail_waiting_targets(share, pc_did_not_answer_text);
    } else {
        if (age_ms(now_ms, share.last_piece_at) <= upload_idle_ms) return std::nullopt;
        if (auto file = end_upload(share, now_ms)) closed.push_back(std::move(file));
        fail_waiting_targets(share, upload_unfinished_text);
    }
    return SharePublication{share.id, share_view(share)};
}

void publish_share(Hub& hub, const std::string& share_id, const protocol::ShareView& view) {
    if (view.done) {
        struct AuditCopy {
            std::string actor, targets, detail;
            std::uint32_t sent = 0, ok = 0;
        };
        std::optional<AuditCopy> audit;
        std::optional<std::vector<std::string>> described;
        bool known = false;
        const auto now = hub.now_ms();
        {
            std::lock_guard lock(hub.shares_lock);
            auto it = hub.pending_shares.find(share_id);
            if (it != hub.pending_shares.end()) {
                known = true;
                auto& share = it->second;
                if (!share.settled_at) share.settled_at = now;
                if (!share.audited) {
                    share.audited = true;
                    AuditCopy copy;
                    copy.actor = share.actor;
                    copy.detail = share_audit_detail(share);
                    copy.sent = static_cast<std::uint32_t>(share.targets.size());
                    std::vector<std::string> ids;
                    for (const auto& target : share.targets) {
                        ids.push_back(target.device_id);
                        if (target.status == protocol::FileStatus::waiting ||
                            target.status == protocol::FileStatus::delivered) {
                            ++copy.ok;
                        }
                    }
                    std::sort(ids.begin(), ids.end());
                    if (share.requested) described = std::move(ids);
                    audit = std::move(copy);
                }
            }
        }
        if (known && is_share_id(share_id)) {
            // A done share is written to no more; its folder goes outside the
            // lock, so that file work never holds up other shares.
            std::error_code ignored;
            std::filesystem::remove_all(share_folder(hub.shares_dir, share_id), ignored);
        }
        if (audit) {
            audit->targets = described ? describe_targets(hub, *described, all_online_pcs_text)
                                       : std::string(all_online_pcs_text);
            append_audit(hub, audit->actor, "share_files", audit->targets, audit->sent, audit->ok, audit->detail);
            shares_log().info("files settled on every PC",
                              {{"share", share_id}, {"sent", audit->sent}, {"ok", audit->ok}});
        }
    }
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Share{view}});
}

}  // namespace kiv::hub
