/*
 * Derives the console's folders, file paths and bind address from environment variables. Every
 * lookup goes through an EnvLookup, so the same rules work on the real environment or on any other
 * source. A folder that can't be derived is an empty optional, which the path functions pass on.
 */
#include <kiv/console/environment.hpp>

#include <cstdlib>

namespace kiv::console {

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(value);
    };
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
    auto value = env(name);
    // Ill-formed UTF-8 counts as unset, so callers get text they can put into JSON or messages.
    if (!value || !kiv::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::filesystem::path> app_data_folder(const EnvLookup& env) {
    // An empty variable counts as unset and falls through to HOME.
    if (auto data_home = env("XDG_DATA_HOME"); data_home && !data_home->empty()) {
        return std::filesystem::path(*data_home) / app_identifier;
    }
    if (auto home = env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / app_identifier;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_folder(const EnvLookup& env) {
    // A relative value would depend on the folder the app was started in.
    if (auto config_home = env("XDG_CONFIG_HOME"); config_home && config_home->starts_with('/')) {
        return std::filesystem::path(*config_home);
    }
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> remote_lab_path(const std::optional<std::filesystem::path>& data_folder) {
    if (!data_folder) return std::nullopt;
    return *data_folder / "remote-lab.json";
}

std::optional<std::filesystem::path> window_json_path(const std::optional<std::filesystem::path>& data_folder) {
    if (!data_folder) return std::nullopt;
    return *data_folder / "window.json";
}

std::string hub_bind_address(const EnvLookup& env) {
    if (auto bind = env_text(env, "KIV_HUB_BIND")) return *bind;
    return std::string(default_hub_bind);
}

}  // namespace kiv::console
