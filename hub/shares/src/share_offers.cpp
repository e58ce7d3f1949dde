/*
 * Turns a console's offer into a registered share. The stateless checks come first, then each PC's
 * first state is read from the device map, and the share is built and stored in one step under the
 * shares lock. A refusal at any stage returns its text before the share enters the map. Logging
 * and publishing wait until the lock is released, because sending a view takes another lock that
 * is never held together with it.
 */
#include "kiv/hub/shares/share_offers.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "kiv/common/log.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/share_uploads.hpp"
#include "kiv/hub/shares/upload_file.hpp"
#include "kiv/protocol/agent_message.hpp"

namespace kiv::hub {

namespace {

const log::Logger& shares_log() {
    static const log::Logger logger{"kiv_hub::shares"};
    return logger;
}

}  // namespace

std::vector<std::string> online_share_targets(const DeviceMap& devices) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : devices) {
        if (record.link && record.view.presence == protocol::Presence::online) ids.push_back(id);
    }
    return ids;
}

std::vector<protocol::ShareTarget> first_share_targets(const DeviceMap& devices,
                                                       const std::vector<std::string>& requested) {
    const auto candidates = requested.empty() ? online_share_targets(devices) : requested;
    // Keyed by id, which both sorts the targets and merges duplicates: a request for b, a, b
    // yields a, b.
    std::map<std::string, protocol::ShareTarget> targets;
    for (const auto& id : candidates) {
        auto it = devices.find(id);
        // A request naming only unknown ids ends with an empty list, which the caller answers with
        // the "no PC is online" text.
        if (it == devices.end()) continue;
        protocol::ShareTarget target{id, protocol::FileStatus::sending, std::nullopt};
        // Only the connection counts for a PC named in the request. One that is connected but
        // silent is left out of an empty request, yet starts as "sending" when named.
        if (!it->second.link) {
            target.status = protocol::FileStatus::failed;
            target.error = std::string(pc_offline_text);
        } else if (!it->second.link->features.contains(std::string(protocol::feature_files))) {
            target.status = protocol::FileStatus::failed;
            target.error = std::string(files_need_newer_agent_text);
        }
        targets.insert_or_assign(id, std::move(target));
    }
    std::vector<protocol::ShareTarget> ordered;
    for (auto& [id, target] : targets) ordered.push_back(std::move(target));
    return ordered;
}

// Shares still uploading count as well as those waiting for PCs to answer.
std::size_t count_unsettled_shares(const std::map<std::string, PendingShare>& shares) {
    return static_cast<std::size_t>(
        std::count_if(shares.begin(), shares.end(), [](const auto& entry) { return !share_done(entry.second); }));
}

std::optional<std::string> handle_share_files(Hub& hub, std::uint64_t console_id, const std::string& by,
                                              const std::string& actor, const std::string& share_id,
                                              const std::vector<std::string>& targets,
                                              const std::vector<protocol::FileOffer>& files) {
    if (auto refused = check_share_offer(share_id, targets, files)) return refused;

    // A snapshot: the device map is no longer being read when the shares lock is taken, so a PC's
    // state may have changed by then.
    auto first = hub.devices.read([&](const DeviceMap& devices) { return first_share_targets(devices, targets); });
    const bool any_sending = std::any_of(first.begin(), first.end(), [](const auto& t) {
        return t.status == protocol::FileStatus::sending;
    });
    // One reachable PC is enough to go on, with the others recorded as failed. With none, the
    // first error in id order is the answer: if a is offline and b lacks the feature, the text is
    // "PC is offline".
    if (!any_sending) {
        for (const auto& target : first) {
            if (target.error) return target.error;
        }
        return std::string(no_pc_online_text);
    }

    const auto now = hub.now_ms();
    SharePublication publication;
    // The id test, the count and the insertion share one lock, so two offers at once cannot both
    // take an id or both take the last free place.
    auto refused = share_table(hub).pending_shares.write([&](auto& shares) -> std::optional<std::string> {
        // A settled share keeps its id in use for as long as it stays in the map.
        if (shares.contains(share_id)) return std::string(cannot_send_text);
        // With four shares unsettled, a fifth is refused.
        if (count_unsettled_shares(shares) >= unsettled_shares_max) {
            return std::string(shares_busy_text);
        }
        PendingShare share;
        share.id = share_id;
        share.console_id = console_id;
        share.by = by;
        share.actor = actor;
        share.at = now;
        for (const auto& file : files) share.files.push_back({file.name, file.size, std::nullopt});
        // Left unset when the request was empty, which keeps "every online PC" apart from a list
        // of named ones.
        if (!targets.empty()) share.requested = targets;
        share.targets = std::move(first);
        // Uploading starts at the first file. The call to finish_complete_files below moves this
        // past empty files, and ends the upload when all of them are empty.
        share.uploading = 0;
        share.received = 0;
        share.uploaded = false;
        share.last_piece_at = now;

        // The folder and the empty files at the head of the list are made
        // here, after the id proved unused: done before, a failure's clean-up
        // could remove the folder of the share that holds this id.
        const auto folder = share_folder(hub.shares_dir, share_id);
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        // libstdc++ reports nothing when something other than a folder
        // already has the name.
        if (!made && !std::filesystem::is_directory(folder)) made = std::make_error_code(std::errc::file_exists);
        if (made) return "could not keep the files: " + made.message();
        std::error_code ignored;
        std::filesystem::permissions(hub.shares_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
        // On failure the new folder is removed and the share is dropped, as it has not been put
        // into the map yet.
        if (auto complete = finish_complete_files(share, hub.shares_dir, now); !complete) {
            std::filesystem::remove_all(folder, ignored);
            return complete.error().full_text();
        }
        // Taken before the share is moved into the map, and under the lock, so that this view is
        // numbered first.
        publication = take_share_view(share);
        shares.emplace(share_id, std::move(share));
        return std::nullopt;
    });
    if (refused) return refused;
    shares_log().info("files on their way to the hub", {{"share", share_id}, {"actor", actor}});
    // An offer of only empty files has no pieces to wait for, so the PCs are told at once, and
    // that call publishes the share itself. Otherwise the consoles are shown the share as it waits
    // for its upload.
    if (publication.view.uploaded) {
        offer_uploaded_files(hub, share_id);
    } else {
        publish_share(hub, publication);
    }
    return std::nullopt;
}

}  // namespace kiv::hub
