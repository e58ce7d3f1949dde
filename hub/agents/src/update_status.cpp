/*
 * Builds the console event that names the update on offer and the folder it is looked for in,
 * leaving either unset when there is none.
 */
#include "kiv/hub/agents/update_status.hpp"

#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/agents/updates.hpp"

namespace kiv::hub {

protocol::ConsoleEvent update_status(Hub& hub, std::optional<std::string> request_id,
                                     const std::shared_ptr<const SignedUpdate>& offer) {
    protocol::ConsoleEvent::Update event;
    event.request_id = std::move(request_id);
    if (offer) event.offer = protocol::UpdateOffer{offer->version, offer->size, offer->talvek};
    // A path may hold bytes that are not UTF-8, so this text is for display and can differ from
    // the path on disk.
    if (const auto& folder = update_folder(hub).updates_dir) event.folder = make_valid_utf8(folder->string());
    return {std::move(event)};
}

// Reports the offer already held and starts no scan.
protocol::ConsoleEvent update_status(Hub& hub, std::optional<std::string> request_id) {
    return update_status(hub, std::move(request_id), held_update(hub));
}

}  // namespace kiv::hub
