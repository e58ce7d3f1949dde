#pragma once

// The update the hub offers to PCs, as the scan of the updates folder found it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace kiv::hub
