#pragma once

// The update the hub offers to PCs, as the scan of the updates folder found
// it, and where the hub keeps it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv/hub/core/guarded.hpp"

namespace kiv::hub {

// The offer made from one signed manifest. The package's bytes are not
// kept: downloads read the file again.
struct SignedUpdate {
    std::string name;
    std::string version;
    std::string arch;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
    std::string manifest;   // the manifest file's text exactly as read
    std::string signature;  // the signature file's text, trimmed
    std::filesystem::path package;
    bool talvek = false;  // signed with the built-in release key
};

// The update on offer and the number of the scan that stored it.
struct HeldUpdate {
    std::shared_ptr<const SignedUpdate> offer;
    std::uint64_t stored_scan = 0;
};

class Hub;

// The updates folder, the offer last scanned from it and the scans' count:
// the agents area's own state, kept in the Hub's slot for it. The folder is
// the configured one, else "updates" in the data folder, else none.
struct UpdateFolder {
    std::optional<std::filesystem::path> updates_dir;
    Guarded<HeldUpdate> update{LockRank::alone, "update lock"};
    // Scans may overlap: each takes the next number when it starts, and the
    // offer keeps the result of the latest-started scan that stored one.
    std::atomic<std::uint64_t> update_scans{0};
};

UpdateFolder& update_folder(Hub& hub);

}  // namespace kiv::hub
