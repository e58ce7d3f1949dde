/*
 * Does one round of upkeep on the pending shares: those settled for long enough are forgotten, and
 * those that waited too long are failed. Decisions are made in one pass under the lock, while file
 * work and publishing follow outside it.
 */
#include "kiv/hub/shares/tend_shares.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/upload_file.hpp"

namespace kiv::hub {

void tend_shares(Hub& hub) {
    const auto now = hub.now_ms();
    std::vector<std::string> forgotten;
    std::vector<SharePublication> expired;
    std::vector<std::shared_ptr<UploadFile>> closed;
    share_table(hub).pending_shares.write([&](auto& shares) {
        for (auto& [id, share] : shares) {
            // A settled share that is not old enough falls through to expire_share, which leaves
            // it unchanged because it is done.
            if (share.settled_at && age_ms(now, *share.settled_at) > forget_settled_ms) {
                forgotten.push_back(id);
            } else if (auto publication = expire_share(now, share, closed)) {
                expired.push_back(std::move(*publication));
            }
        }
    });
    closed.clear();
    // Folders go while their ids still hold their places in the map, so no
    // new share can take one of those ids meanwhile.
    for (const auto& id : forgotten) {
        if (!is_share_id(id)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(share_folder(hub.shares_dir, id), ignored);
    }
    if (!forgotten.empty()) {
        share_table(hub).pending_shares.write([&](auto& shares) {
            for (const auto& id : forgotten) shares.erase(id);
        });
    }
    if (!forgotten.empty()) forget_sent_share_views(hub, forgotten);
    // No share is in both lists, so publishing here does not bring back a view that was just
    // forgotten.
    for (const auto& publication : expired) publish_share(hub, publication);
}

}  // namespace kiv::hub
