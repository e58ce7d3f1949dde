#pragma once

// The choice, once per run, between the embedded hub and a lab on another
// computer reached through the local bridge.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <kiv/console/lab_address.hpp>

namespace kiv::console {

struct LocalMode {
    std::optional<std::filesystem::path> hub_data;  // the data folder's "hub"
    bool operator==(const LocalMode&) const = default;
};

struct RemoteMode {
    std::string hub;        // normalised lab address
    SocketAddress bridge;   // where the bridge listens for this computer's page
    bool operator==(const RemoteMode&) const = default;
};

using Mode = std::variant<LocalMode, RemoteMode>;

struct ModeInputs {
    std::optional<std::string> remote_hub;  // KIV_REMOTE_HUB, when set and valid UTF-8
    std::optional<std::filesystem::path> data_folder;
    std::string hub_bind;                   // hub_bind_address()
    // Reads "remote-lab.json"; none when missing or unreadable. Only called
    // when the environment does not decide.
    std::function<std::optional<std::string>()> read_remote_lab;
};

// The "hub" of "remote-lab.json": an object holding it once as a string, or
// an array of exactly one string.
std::optional<std::string> parse_saved_hub(std::string_view text);

// hub_bind parsed as a socket address, else 127.0.0.1:7400.
SocketAddress bridge_address(std::string_view hub_bind);

Mode choose_mode(const ModeInputs& inputs);

std::optional<std::string> read_small_file(const std::filesystem::path& path);

}  // namespace kiv::console
