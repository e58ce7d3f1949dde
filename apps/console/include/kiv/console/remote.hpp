#pragma once

// Linking this computer to a lab whose hub runs on another computer: which
// lab answers at an address and how it relates to the pinned ones, pinning
// it and restarting into remote mode, and the way back to this computer's
// own hub.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <kiv/bridge/connect_hub.hpp>
#include <kiv/common/log.hpp>
#include <kiv/console/command_error.hpp>
#include <kiv/console/environment.hpp>
#include <kiv/console/pins.hpp>

namespace kiv::console {

// Target kiv_console_lib::remote: connect_lab, use_this_computer and the
// bridge's start.
const kiv::log::Logger& remote_logger();

// What probe_lab answers.
struct LabProbe {
    std::string hub;                      // the normalised address
    std::string fingerprint;              // short fingerprint of the lab that answered
    std::string check;                    // "trusted", "changed" or "new"
    std::optional<std::string> previous;  // for "changed": the lab last reached there

    bool operator==(const LabProbe&) const = default;
};

// {"hub":…,"fingerprint":…,"check":…,"previous":… or null}, in that order.
nlohmann::ordered_json lab_probe_json(const LabProbe& probe);

// check and previous from the pins, for a lab probed at the address.
LabProbe judge_probe(const Pins& pins, std::string_view address, const bridge::ProbedLab& probed);

// A failed probe as the commands answer it: unreachable when nothing
// answered in time, otherwise not_a_lab.
CommandError probe_failure(const kiv::Error& failure);

// The compact text of "remote-lab.json": {"hub":"…"} with no line feed.
std::string remote_lab_text(std::string_view hub);

// Writes nothing, logs nothing.
boost::asio::awaitable<tl::expected<LabProbe, CommandError>> probe_lab(std::string address, EnvLookup env,
                                                                       bridge::HubLimits limits = {});

struct ConnectLabInputs {
    EnvLookup env;
    std::optional<std::filesystem::path> data_folder;
    std::function<void()> restart;  // the shell's restart; never returns in the product
};

// Pins the lab, writes "remote-lab.json" and restarts. None once the restart
// was asked for (the command then answers nothing); else the error to answer.
boost::asio::awaitable<std::optional<CommandError>> connect_lab(std::string address, std::string fingerprint,
                                                                ConnectLabInputs inputs,
                                                                bridge::HubLimits limits = {});

// None when the application should restart now; else the error to answer.
std::optional<CommandError> use_this_computer(const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& data_folder);

}  // namespace kiv::console
