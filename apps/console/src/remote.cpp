/*
 * Probes a lab hub, judges its identity against the saved pins, and switches the app between a
 * remote lab and its own hub. probe_lab() only reports, while connect_lab() probes again, saves
 * the pin and then writes the file that names the hub. use_this_computer() removes that file and
 * leaves the pins alone. connect_lab() triggers the restart through its inputs;
 * use_this_computer() leaves it to its caller.
 */
#include <kiv/console/remote.hpp>

#include <system_error>

#include <kiv/bridge/probe_hub.hpp>
#include <kiv/console/atomic_file.hpp>
#include <kiv/console/lab_address.hpp>

namespace kiv::console {

const kiv::log::Logger& remote_logger() {
    static const kiv::log::Logger logger{"kiv_console_lib::remote"};
    return logger;
}

nlohmann::ordered_json lab_probe_json(const LabProbe& probe) {
    nlohmann::ordered_json out;
    out["hub"] = probe.hub;
    out["fingerprint"] = probe.fingerprint;
    out["check"] = probe.check;
    // An absent value is written as null, so the member is present in every result.
    out["previous"] = probe.previous ? nlohmann::ordered_json(*probe.previous) : nlohmann::ordered_json(nullptr);
    return out;
}

// The verdict starts as "new" and is changed only by a match. The result of check_pins() takes
// precedence: a lab it trusts stays "trusted" even if pin_lookup() reports a change at this
// address.
LabProbe judge_probe(const Pins& pins, std::string_view address, const bridge::ProbedLab& probed) {
    LabProbe probe{std::string(address), probed.fingerprint, "new", std::nullopt};
    const auto check = check_pins(pins, address, probed);
    const auto status = pin_lookup(pins, address, probed.digest);
    if (std::holds_alternative<pin_check::TrustedHere>(check) || std::holds_alternative<pin_check::TrustedMoved>(check)) {
        probe.check = "trusted";
    } else if (const auto* other = std::get_if<pin_check::OtherLab>(&check)) {
        probe.check = "changed";
        probe.previous = other->expected;
    } else if (const auto* changed = std::get_if<pin_status::Changed>(&status)) {
        // Not pinned, but another pinned lab was last reached at this address.
        probe.check = "changed";
        probe.previous = changed->previous;
    }
    return probe;
}

CommandError probe_failure(const kiv::Error& failure) {
    return command_error_from(kiv::is_unreachable(failure) ? CommandCode::unreachable : CommandCode::not_a_lab, failure);
}

std::string remote_lab_text(std::string_view hub) {
    // With the default handler, dump() throws on invalid UTF-8; the replace handler substitutes
    // such bytes instead.
    return nlohmann::json{{"hub", std::string(hub)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The parameters are taken by value because the coroutine frame then owns them across the
// suspension; a reference could dangle by the time the probe completes. The address is checked
// before any network traffic.
boost::asio::awaitable<tl::expected<LabProbe, CommandError>> probe_lab(std::string address, EnvLookup env,
                                                                       bridge::HubLimits limits) {
    auto checked = check_address(address);
    if (!checked) co_return tl::unexpected(checked.error());
    auto probed = co_await bridge::probe_hub(*checked, limits);
    if (!probed) co_return tl::unexpected(probe_failure(probed.error()));
    auto loaded = load_pins(env);
    if (!loaded) co_return tl::unexpected(loaded.error());
    co_return judge_probe(loaded->pins, *checked, *probed);
}

// An empty optional means success. The fingerprint is the one the person accepted earlier, and
// nothing is saved unless the fresh probe still matches it.
boost::asio::awaitable<std::optional<CommandError>> connect_lab(std::string address, std::string fingerprint,
                                                                ConnectLabInputs inputs, bridge::HubLimits limits) {
    auto checked = check_address(address);
    if (!checked) co_return checked.error();
    // Afresh: the lab may have changed since the person compared it.
    auto probed = co_await bridge::probe_hub(*checked, limits);
    if (!probed) co_return probe_failure(probed.error());
    if (!same_fingerprint(probed->fingerprint, fingerprint)) {
        // The error carries the fingerprint just seen, not the expected one.
        co_return command_error(CommandCode::changed_meanwhile, probed->fingerprint);
    }

    // Nothing is awaited from here on, so no suspension falls between loading, changing and saving
    // the pins.
    auto loaded = load_pins(inputs.env);
    if (!loaded) co_return loaded.error();
    remember_lab(loaded->pins, *checked, *probed);
    if (auto saved = save_pins(loaded->pins, loaded->path); !saved) {
        co_return command_error_from(CommandCode::cannot_save, saved.error());
    }

    // The pin stays saved whatever happens below; the mode stays as it is.
    const auto path = remote_lab_path(inputs.data_folder);
    if (!path) co_return command_error(CommandCode::cannot_save, "no app data folder");
    std::error_code failure;
    // Creating a folder that already exists is not an error, so a failure here means the folder
    // could not be made.
    std::filesystem::create_directories(path->parent_path(), failure);
    if (failure) co_return cannot_save_error(failure);
    if (auto written = write_file_atomically(*path, remote_lab_text(*checked)); !written) {
        co_return command_error_from(CommandCode::cannot_save, written.error());
    }

    remote_logger().info("this app now connects to the lab at " + *checked + "; restarting",
                         {{"lab", probed->fingerprint}});
    // Called last, once both files are written, because a restart may end the process before this
    // returns.
    if (inputs.restart) inputs.restart();
    co_return std::nullopt;
}

std::optional<CommandError> use_this_computer(const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& data_folder) {
    // Set with any value, even empty or not UTF-8: the environment decides.
    if (env("KIV_REMOTE_HUB")) return command_error(CommandCode::set_by_environment, "KIV_REMOTE_HUB");
    if (const auto path = remote_lab_path(data_folder)) {
        std::error_code failure;
        std::filesystem::remove(*path, failure);
        // A file that is already gone counts as success, so the call can be repeated. Without a
        // path there is nothing to remove, and that succeeds too.
        if (failure && failure != std::errc::no_such_file_or_directory) return cannot_save_error(failure);
    }
    remote_logger().info("this app runs its own lab hub again; restarting");
    return std::nullopt;
}

}  // namespace kiv::console
