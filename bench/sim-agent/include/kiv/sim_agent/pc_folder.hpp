#pragma once

// One folder per simulated PC, <state-dir>/<id>/ (mode 0700): key.pem (the
// PC's private key, mode 0600 from the moment it exists), cert.pem (its
// client certificate) and ca.pem (the lab authority it trusts, nothing else).

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::sim_agent {

inline constexpr std::string_view key_file_name = "key.pem";
inline constexpr std::string_view cert_file_name = "cert.pem";
inline constexpr std::string_view ca_file_name = "ca.pem";

struct PcCredentials {
    std::string key_pem;
    std::string cert_pem;
    std::string ca_pem;
};

std::filesystem::path pc_folder(const std::filesystem::path& state_dir, std::string_view device_id);

// Each file is written beside its place and renamed over it, so a reader
// never sees half a key.
kiv::Status save_pc_credentials(const std::filesystem::path& folder, const PcCredentials& credentials);

// Refuses a key that others than the owner may read.
kiv::Result<PcCredentials> load_pc_credentials(const std::filesystem::path& folder);

bool has_pc_credentials(const std::filesystem::path& folder);

}  // namespace kiv::sim_agent
