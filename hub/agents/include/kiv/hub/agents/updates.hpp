#pragma once

// The signed student-PC update on offer, kept in the update folder's state
// (update_offer.hpp). A scan of the
// updates folder reads manifests, signatures and packages (the packages in
// pieces, never whole), keeps the newest acceptable one and replaces the
// offer with it, or with none.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/agents/update_offer.hpp"


namespace kiv::hub {

inline constexpr std::size_t max_manifest_file_bytes = 1024 * 1024;

// The maker's release public key (base64 of 32 bytes), fixed at build time.
std::string_view release_update_key();

// The keys the hub trusts: the built-in key first, then HubConfig.update_keys.
std::vector<std::string> trusted_update_keys(const Hub& hub);

// The newest acceptable update in the folder, or none. keys[0] is the
// built-in key: an offer it alone verifies has talvek true. Logs a warning
// per refused manifest (target kiv_hub::updates).
std::shared_ptr<const SignedUpdate> scan_updates_folder(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& keys);

// Scans the hub's updates folder with the given keys (the trusted ones by
// default) and stores the result as the offer, unless a scan that started
// later stored one first. The offer as it then stands is returned. Runs
// where it is called: the file reads block.
std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub);
std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub, const std::vector<std::string>& keys);

// The two halves of find_signed_update around the scan itself: the scan's
// number, taken when it starts, and the store under "update lock".
std::uint64_t begin_update_scan(Hub& hub);
std::shared_ptr<const SignedUpdate> store_scanned_update(Hub& hub, std::uint64_t scan,
                                                         std::shared_ptr<const SignedUpdate> found);

// find_signed_update on the blocking pool.
boost::asio::awaitable<std::shared_ptr<const SignedUpdate>> scan_signed_update(Hub& hub);

// The offer held now, without scanning.
std::shared_ptr<const SignedUpdate> held_update(Hub& hub);

// The hub's start step for updates: makes the updates folder (a folder that
// cannot be made is a warning) and scans it in place for the first offer.
void open_updates(Hub& hub);

}  // namespace kiv::hub
