/*
 * Turns one line of text into a stop, raise or lower command, or nullopt for anything else. The
 * line is split twice, for the verb and then the target, and the remainder is the note with its
 * inner spaces kept.
 */
#include "kiv/sim_agent/stdin_command.hpp"

namespace kiv::sim_agent {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first word and what follows it, trimmed.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    text = trim(text);
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), trim(text.substr(space))};
}

}  // namespace

std::optional<StdinCommand> read_stdin_command(std::string_view line) {
    auto [verb, rest] = split_word(line);
    if (verb == "stop" && rest.empty()) return StdinCommand{StdinCommand::Kind::stop, {}, std::nullopt};
    if (verb != "raise" && verb != "lower") return std::nullopt;
    auto [target, note] = split_word(rest);
    if (target.empty()) return std::nullopt;
    // "raise 3 screen is black" gives target "3" and note "screen is black". Both are copied,
    // since the views point into the caller's line.
    StdinCommand command;
    command.kind = verb == "raise" ? StdinCommand::Kind::raise : StdinCommand::Kind::lower;
    // An empty target stands for all.
    command.target = target == "all" ? std::string() : std::string(target);
    if (!note.empty()) {
        // Only raise takes a note, so "lower 3 please" is refused.
        if (command.kind == StdinCommand::Kind::lower) return std::nullopt;
        command.note = std::string(note);
    }
    return command;
}

}  // namespace kiv::sim_agent
