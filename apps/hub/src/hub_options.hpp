#pragma once

// The command line of kiv-hub.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::hub_app {

struct HubOptions {
    std::optional<std::filesystem::path> data_dir;
    std::string console_bind = "127.0.0.1:7400";
    std::string agent_bind = "0.0.0.0:7401";
    bool console_tls = false;
    bool insecure_console_on_network = false;
    std::optional<std::string> dev_pairing_code;
    std::optional<std::filesystem::path> updates_dir;
    std::vector<std::string> update_keys;  // base64 of the 32 key bytes
    bool help = false;
};

// The options, or the reason they are refused.
struct ParsedOptions {
    std::optional<HubOptions> options;
    std::string error;
};

ParsedOptions parse_hub_options(const std::vector<std::string>& args);

extern const char* const usage_text;

}  // namespace kiv::hub_app
