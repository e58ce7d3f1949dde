#pragma once

// What consoles see of a share and how a share ends: the view, the targets
// that failed while waiting, the publication that settles a done share (its
// folder removed, one audit entry) and the expiry of stalled ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/hub/shares/share_texts.hpp"

namespace kiv::hub {

inline constexpr std::uint64_t upload_idle_ms = 120'000;
inline constexpr std::uint64_t pcs_answer_ms = 300'000;
inline constexpr std::uint64_t forget_settled_ms = 86'400'000;

// Uploaded, and no target still "sending".
bool share_done(const PendingShare& share);
// Files in offer order, targets in device-id order.
protocol::ShareView share_view(const PendingShare& share);
// Every target still "sending" becomes "failed" with the text.
void fail_waiting_targets(PendingShare& share, std::string_view error);

// Ends an unfinished upload now; the open file is handed back so that the
// caller closes it after the shares lock.
std::shared_ptr<UploadFile> end_upload(PendingShare& share, std::uint64_t now_ms);

// "a.pdf, b.png · 3.0 MB": the first five names, the count of the others,
// the total in MiB with one decimal.
std::string share_audit_detail(const PendingShare& share);

// A view of a share on its way to the consoles. Its number orders it among
// the views taken of the same share.
struct SharePublication {
    std::string id;
    protocol::ShareView view;
    std::uint64_t number = 0;
};

// Under the shares lock: the view as of now, numbered after every view of
// the share taken before it.
SharePublication take_share_view(PendingShare& share);

// Called under the shares lock. Something changed when a view is returned;
// an upload ended here hands its file to `closed`.
std::optional<SharePublication> expire_share(std::uint64_t now_ms, PendingShare& share,
                                             std::vector<std::shared_ptr<UploadFile>>& closed);

// Sends the view to every console; a done share is settled first, once:
// its folder goes, and its audit entry is written the first time only. A
// view older than one already sent of the same share is not sent, so the
// consoles never see a share step back.
void publish_share(Hub& hub, const SharePublication& publication);

// The last view sent of each share, in id order: what a console that lost
// events is shown in their place.
std::vector<protocol::ShareView> sent_share_views(Hub& hub);
// The same, read right after `first` runs, both under the lock views are
// broadcast under: no share view is sent between the two, and every view
// sent before `first` is at most as new as the one returned of its share.
// `first` takes no lock of the hub.
std::vector<protocol::ShareView> sent_share_views_after(Hub& hub, const std::function<void()>& first);

// After shares left the map: their last sent views go too.
void forget_sent_share_views(Hub& hub, const std::vector<std::string>& share_ids);

// Under the shares lock: the PC's target still "sending" fails with
// "PC disconnected". Something changed when a view is returned.
std::optional<SharePublication> fail_shares_for(const std::string& device_id, PendingShare& share);

// A PC's connection ended while it was still the PC's own: every share
// still sending to it fails for it, and each changed share is published.
void fail_shares_of_pc(Hub& hub, const std::string& device_id);

// A PC's files_status answer, its error already cut to size. "sending" is
// ignored; the same status and error again changes nothing; anything else
// replaces what the target had and is published.
void record_files_status(Hub& hub, const std::string& device_id, const std::string& share_id,
                         protocol::FileStatus status, const std::optional<std::string>& error);

}  // namespace kiv::hub
