#pragma once

// The shares of this hub's run: those still uploading or settling, the last
// view of each sent to the consoles, and the downloads PCs make of them. The
// shares area's own state, kept in the Hub's slot for it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/activity_views.hpp"

namespace kiv::hub {

struct ShareFile {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};

// The file of a share now uploading, with its running SHA-256; defined by
// the share uploads.
struct UploadFile;

struct PendingShare {
    std::string id;
    std::uint64_t console_id = 0;
    std::string by;
    std::string actor;
    std::uint64_t at = 0;
    std::vector<ShareFile> files;
    std::optional<std::vector<std::string>> requested;
    std::optional<std::size_t> uploading;
    std::uint64_t received = 0;
    std::shared_ptr<UploadFile> open_file;
    bool uploaded = false;
    std::uint64_t uploaded_at = 0;
    std::uint64_t last_piece_at = 0;
    std::vector<protocol::ShareTarget> targets;
    std::optional<std::uint64_t> settled_at;
    bool audited = false;
    // Views taken of the share so far; each view carries its place.
    std::uint64_t views_taken = 0;
};

// The last view of a share sent to the consoles, with its place among the
// views taken of that share.
struct SentShareView {
    std::uint64_t number = 0;
    protocol::ShareView view;
};

struct ShareTable {
    Guarded<std::map<std::string, PendingShare>> pending_shares{LockRank::alone, "shares lock"};

    // Views of a share are taken under the shares lock but sent after it,
    // so two threads can send theirs in the wrong order. They are sent
    // under this lock, which drops a view older than the last one sent of
    // the same share. Never held with the shares lock.
    Guarded<std::map<std::string, SentShareView>> sent_share_views{LockRank::alone, "share views lock"};

    std::unique_ptr<DownloadLimiter> share_downloads = new_download_limiter(8);
};

ShareTable& share_table(Hub& hub);

}  // namespace kiv::hub
