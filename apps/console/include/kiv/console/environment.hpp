#pragma once

// Reading the process environment and the folders derived from it. Lookups go
// through a function object so the choices built on them stay testable
// without touching the real environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kiv/common/utf8.hpp>

namespace kiv::console {

// The raw value of a variable, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup process_environment();

// The value when set and valid UTF-8 (also when empty), else none.
std::optional<std::string> env_text(const EnvLookup& env, const char* name);

inline constexpr std::string_view app_identifier = "org.talvekkiv.console";

// $XDG_DATA_HOME (when not empty), else $HOME/.local/share, joined with the
// identifier. HOME comes from the environment only.
std::optional<std::filesystem::path> app_data_folder(const EnvLookup& env);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config; none when HOME is unset or empty too.
std::optional<std::filesystem::path> config_folder(const EnvLookup& env);

std::optional<std::filesystem::path> remote_lab_path(const std::optional<std::filesystem::path>& data_folder);
std::optional<std::filesystem::path> window_json_path(const std::optional<std::filesystem::path>& data_folder);

// KIV_HUB_BIND when set and valid UTF-8 (also when empty), else the default.
std::string hub_bind_address(const EnvLookup& env);
inline constexpr std::string_view default_hub_bind = "127.0.0.1:7400";

}  // namespace kiv::console
