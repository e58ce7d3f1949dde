#pragma once

// The one failure answer of the application's lab commands: a fixed code the
// front end turns into its own sentence, and a detail for logs and for codes
// it does not know.

#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include <kiv/common/error.hpp>

namespace kiv::console {

enum class CommandCode {
    bad_address,
    this_computer,
    unreachable,
    not_a_lab,
    changed_meanwhile,
    cannot_save,
    set_by_environment,
};

std::string_view code_name(CommandCode code);

struct CommandError {
    CommandCode code;
    std::string detail;

    bool operator==(const CommandError&) const = default;
};

CommandError command_error(CommandCode code, std::string_view detail);
CommandError command_error_from(CommandCode code, std::string text);
// cannot_save with the system's own text for the failure, no context added.
CommandError cannot_save_error(const std::error_code& failure);
// A failure chain as detail: every message, outermost first, joined by ": ".
CommandError command_error_from(CommandCode code, const kiv::Error& failure);

// {"code":…,"detail":…}, exactly these two members in this order.
nlohmann::ordered_json serialize_command_error(const CommandError& error);

}  // namespace kiv::console
