/*
 * Changes the state of pending shares and turns each change into what consoles see and the audit
 * log keeps. Changes are made under the pending_shares lock; take_share_view then copies the share
 * into a numbered SharePublication, and publish_share sends it once that lock is released. A view
 * that is done also settles the share, leads to a single audit entry and has the share's folder
 * removed. The views last sent are kept in sent_share_views under a lock of their own, where the
 * numbers stop an older view from replacing a newer one.
 */
#include "kiv/hub/shares/share_status.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "kiv/common/log.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {

namespace {

const log::Logger& shares_log() {
    static const log::Logger logger{"kiv_hub::shares"};
    return logger;
}

// Tenths of a MiB, an exact half rounded up, in integers: an odd multiple
// of 256 KiB lies exactly between two tenths, where floating point rounds
// to even and the console's own figure rounds up.
std::string mib_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1'048'576;
    // A share holds at most 200 MiB; the cap only keeps a larger total from
    // overflowing.
    const std::uint64_t capped = std::min<std::uint64_t>(bytes, UINT64_MAX / 10 - mib);
    // For 262,144 bytes this is (2,621,440 + 524,288) / 1,048,576 = 3 tenths, so a quarter of a
    // MiB reads 0.3.
    const std::uint64_t tenths = (capped * 10 + mib / 2) / mib;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

// A target that is waiting no longer holds the share up; one that is sending does. With no targets
// at all, the share is done as soon as uploaded is set.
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
    // Only the copy is sorted, so consoles get a fixed order while the share keeps its own.
    std::stable_sort(view.targets.begin(), view.targets.end(),
                     [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    view.uploaded = share.uploaded;
    view.done = share_done(share);
    return view;
}

// Call this under the lock that guards the share, right after the change: the numbers then rise in
// the same order as the states they label, which publish_share relies on.
SharePublication take_share_view(PendingShare& share) {
    return SharePublication{share.id, share_view(share), ++share.views_taken};
}

// Targets that have already answered keep their status and error.
void fail_waiting_targets(PendingShare& share, std::string_view error) {
    for (auto& target : share.targets) {
        if (target.status != protocol::FileStatus::sending) continue;
        target.status = protocol::FileStatus::failed;
        target.error = std::string(error);
    }
}

// Failed uploads end here too, so uploaded means that no more pieces are taken, not that the files
// are complete. After a failure the caller must also run fail_waiting_targets, or the share would
// seem to wait for its PCs. The file is handed back so that the caller can drop it outside the
// lock; it is null if none was open or if a piece being written has borrowed it.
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
        // The sum stops at UINT64_MAX instead of wrapping. It is taken before the name limit
        // applies: seven files give five names and "(+2)", but a size that covers all seven.
        total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
        if (i >= 5) continue;
        if (i) out += ", ";
        out += share.files[i].name;
    }
    if (share.files.size() > 5) out += ", \u2026 (+" + std::to_string(share.files.size() - 5) + ")";
    return out + " \u00b7 " + mib_text(total) + " MB";
}

// An uploaded share is timed from uploaded_at, an unfinished one from its last piece, and an age
// equal to the limit does not expire yet. Afterwards no target is sending, so the next call
// returns nullopt and the expiry is reported once.
std::optional<SharePublication> expire_share(std::uint64_t now_ms, PendingShare& share,
                                             std::vector<std::shared_ptr<UploadFile>>& closed) {
    if (share.uploaded) {
        if (age_ms(now_ms, share.uploaded_at) <= pcs_answer_ms || share_done(share)) return std::nullopt;
        fail_waiting_targets(share, share_unanswered_text);
    } else {
        if (age_ms(now_ms, share.last_piece_at) <= upload_idle_ms) return std::nullopt;
        if (auto file = end_upload(share, now_ms)) closed.push_back(std::move(file));
        fail_waiting_targets(share, upload_unfinished_text);
    }
    return take_share_view(share);
}

// Takes the pending_shares lock itself, so callers collect their publications under that lock and
// come here after leaving it.
void publish_share(Hub& hub, const SharePublication& publication) {
    const auto& share_id = publication.id;
    if (publication.view.done) {
        struct AuditCopy {
            std::string actor, targets, detail;
            std::uint32_t sent = 0, ok = 0;
        };
        std::optional<AuditCopy> audit;
        std::optional<std::vector<std::string>> described;
        bool known = false;
        const auto now = hub.now_ms();
        share_table(hub).pending_shares.write([&](auto& shares) {
            auto it = shares.find(share_id);
            if (it != shares.end()) {
                known = true;
                auto& share = it->second;
                // The first settling time stays, so a late answer that publishes the share again
                // does not postpone its removal.
                if (!share.settled_at) share.settled_at = now;
                // Tested and set under the lock, so of several publishers of a done share just one
                // writes the audit entry.
                if (!share.audited) {
                    share.audited = true;
                    AuditCopy copy;
                    copy.actor = share.actor;
                    copy.detail = share_audit_detail(share);
                    copy.sent = static_cast<std::uint32_t>(share.targets.size());
                    std::vector<std::string> ids;
                    for (const auto& target : share.targets) {
                        ids.push_back(target.device_id);
                        // With three targets delivered, one waiting and one failed, the entry says
                        // sent 5 and ok 4.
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
        });
        // The id check matters because the path is deleted recursively: an empty id, for example,
        // would name the shares folder itself.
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
    // The event is built before the lock; the send only puts it in every
    // console's backlog, so nothing waits under the lock.
    protocol::ConsoleEvent event{protocol::ConsoleEvent::Share{publication.view}};
    // Storing and broadcasting under one lock keeps the order of the events equal to the order of
    // the stored views.
    share_table(hub).sent_share_views.write([&](auto& views) {
        auto& sent = views[share_id];
        // Publishers can get here in a different order from the one in which they took their
        // views. If view 4 is already stored, view 3 is dropped without an event.
        if (publication.number < sent.number) return;
        sent.number = publication.number;
        sent.view = publication.view;
        broadcast_event(hub, std::move(event));
    });
}

std::vector<protocol::ShareView> sent_share_views(Hub& hub) {
    return sent_share_views_after(hub, [] {});
}

// The callback runs under the read lock, so publish_share can store and broadcast nothing between
// it and the copying of the views. For the same reason the callback must not publish a share
// itself, as that needs the lock for writing.
std::vector<protocol::ShareView> sent_share_views_after(Hub& hub, const std::function<void()>& first) {
    std::vector<protocol::ShareView> views;
    share_table(hub).sent_share_views.read([&](const auto& sent_views) {
        first();
        for (const auto& [id, sent] : sent_views) views.push_back(sent.view);
    });
    return views;
}

void forget_sent_share_views(Hub& hub, const std::vector<std::string>& share_ids) {
    share_table(hub).sent_share_views.write([&](auto& views) {
        for (const auto& id : share_ids) views.erase(id);
    });
}

// Stops at the first target that matches, as a device is expected once per share. The result is
// empty if this PC was not being waited for, and then nothing needs publishing.
std::optional<SharePublication> fail_shares_for(const std::string& device_id, PendingShare& share) {
    for (auto& target : share.targets) {
        if (target.device_id != device_id || target.status != protocol::FileStatus::sending) continue;
        target.status = protocol::FileStatus::failed;
        target.error = std::string(share_pc_disconnected_text);
        return take_share_view(share);
    }
    return std::nullopt;
}

void fail_shares_of_pc(Hub& hub, const std::string& device_id) {
    std::vector<SharePublication> changed;
    share_table(hub).pending_shares.write([&](auto& shares) {
        for (auto& [id, share] : shares) {
            if (auto publication = fail_shares_for(device_id, share)) changed.push_back(std::move(*publication));
        }
    });
    for (const auto& publication : changed) publish_share(hub, publication);
}

void record_files_status(Hub& hub, const std::string& device_id, const std::string& share_id,
                         protocol::FileStatus status, const std::optional<std::string>& error) {
    // A PC cannot put itself back among the targets that are waited for, so a settled share stays
    // done.
    if (status == protocol::FileStatus::sending) return;
    // An error text sent along with any status but failed is dropped.
    const std::optional<std::string> kept = status == protocol::FileStatus::failed ? error : std::nullopt;
    enum class Outcome { unknown, not_a_target, unchanged, changed } outcome = Outcome::unknown;
    SharePublication publication;
    share_table(hub).pending_shares.write([&](auto& shares) {
        auto it = shares.find(share_id);
        if (it != shares.end()) {
            auto& share = it->second;
            auto target = std::find_if(share.targets.begin(), share.targets.end(),
                                       [&](const auto& t) { return t.device_id == device_id; });
            if (target == share.targets.end()) {
                outcome = Outcome::not_a_target;
            } else if (target->status == status && target->error == kept) {
                // A repeated answer takes no new view, so consoles get no event for it.
                outcome = Outcome::unchanged;
            } else {
                // An earlier failure can still be overwritten, for example when a PC answers after
                // the share expired; the new view is published, but no second audit entry follows.
                target->status = status;
                target->error = kept;
                publication = take_share_view(share);
                outcome = Outcome::changed;
            }
        }
    });
    switch (outcome) {
        case Outcome::unknown:
            shares_log().debug("answer for an unknown share ignored", {{"share", share_id}, {"device", device_id}});
            return;
        case Outcome::not_a_target:
            shares_log().warn("answer from a PC the share is not for", {{"share", share_id}, {"device", device_id}});
            return;
        case Outcome::unchanged:
            return;
        case Outcome::changed:
            break;
    }
    const std::string status_text(protocol::text_of(status));
    shares_log().debug("files on the PC", {{"share", share_id}, {"device", device_id}, {"status", status_text}});
    publish_share(hub, publication);
}

}  // namespace kiv::hub
