#pragma once

// The lab-linking commands as far as this build has them: the address check
// of probe_lab and connect_lab, and the way back to this computer's own hub.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kiv/console/command_error.hpp>
#include <kiv/console/environment.hpp>

namespace kiv::console {

// Until the remote-lab support arrives, every address that passes the check
// gets this text from the shell.
inline constexpr std::string_view probing_not_built =
    "probing a lab comes with the remote-lab support";

// The failure answer of probe_lab / connect_lab for an address.
nlohmann::ordered_json probe_lab(std::string_view address);
nlohmann::ordered_json connect_lab(std::string_view address, std::string_view fingerprint);

// None when the application should restart now; else the error to answer.
std::optional<CommandError> use_this_computer(const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& data_folder);

}  // namespace kiv::console
