#include <kiv/console/environment.hpp>

#include <cstdlib>

namespace kiv::console {

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t need = 0;
        char32_t value = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            need = 1;
            value = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            need = 2;
            value = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            need = 3;
            value = byte & 0x07;
        } else {
            return false;
        }
        if (i + need >= text.size()) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        const char32_t smallest = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::filesystem::path> app_data_folder(const EnvLookup& env) {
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
