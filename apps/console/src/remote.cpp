#include <kiv/console/remote.hpp>

#include <system_error>

#include <kiv/common/log.hpp>
#include <kiv/console/lab_address.hpp>

namespace kiv::console {
namespace {

const kiv::log::Logger& remote_logger() {
    static const kiv::log::Logger logger{"kiv_console_lib::remote"};
    return logger;
}

nlohmann::ordered_json checked_or_not_built(std::string_view address) {
    auto checked = check_address(address);
    if (!checked) return serialize_command_error(checked.error());
    return std::string(probing_not_built);
}

}  // namespace

nlohmann::ordered_json probe_lab(std::string_view address) { return checked_or_not_built(address); }

nlohmann::ordered_json connect_lab(std::string_view address, std::string_view fingerprint) {
    (void)fingerprint;
    return checked_or_not_built(address);
}

std::optional<CommandError> use_this_computer(const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& data_folder) {
    // Set with any value, even empty or not UTF-8: the environment decides.
    if (env("KIV_REMOTE_HUB")) return command_error(CommandCode::set_by_environment, "KIV_REMOTE_HUB");
    if (const auto path = remote_lab_path(data_folder)) {
        std::error_code failure;
        std::filesystem::remove(*path, failure);
        if (failure && failure != std::errc::no_such_file_or_directory) return cannot_save_error(failure);
    }
    remote_logger().info("this app runs its own lab hub again; restarting");
    return std::nullopt;
}

}  // namespace kiv::console
