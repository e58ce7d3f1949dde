#pragma once

// What a person (or a test script) may type to a running kiv-sim-agent when
// it reads its standard input (--stdin-commands), one command a line:
//   raise <id|all> [note...]   lower <id|all>   stop

#include <optional>
#include <string>
#include <string_view>

namespace kiv::sim_agent {

struct StdinCommand {
    enum class Kind { raise, lower, stop } kind = Kind::stop;
    std::string target;  // empty: every PC
    std::optional<std::string> note;
    bool operator==(const StdinCommand&) const = default;
};

// None for an empty line or one that is not a command.
std::optional<StdinCommand> read_stdin_command(std::string_view line);

}  // namespace kiv::sim_agent
