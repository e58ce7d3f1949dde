/*
 * Feeds single lines to the stdin command reader and compares the whole result, with an empty
 * optional for lines it must refuse.
 */
#include <gtest/gtest.h>

#include "kiv/sim_agent/stdin_command.hpp"

namespace kiv::sim_agent {
namespace {

TEST(StdinCommand, LinesAndWhatTheyAsk) {
    using K = StdinCommand::Kind;
    const std::vector<std::pair<std::string_view, std::optional<StdinCommand>>> cases = {
        {"stop", StdinCommand{K::stop, "", std::nullopt}},
        {"  stop \r\n", StdinCommand{K::stop, "", std::nullopt}},
        {"raise pc-001", StdinCommand{K::raise, "pc-001", std::nullopt}},
        {"raise all  I am  stuck ", StdinCommand{K::raise, "", std::string("I am  stuck")}},
        {"raise\tpc-002\tplease", StdinCommand{K::raise, "pc-002", std::string("please")}},
        {"lower all", StdinCommand{K::lower, "", std::nullopt}},
        {"lower pc-003", StdinCommand{K::lower, "pc-003", std::nullopt}},
        {"", std::nullopt},
        {"raise", std::nullopt},
        {"lower pc-001 with a note", std::nullopt},
        {"stop now", std::nullopt},
        {"Raise pc-001", std::nullopt},
        {"lock pc-001", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(std::string(line));
        EXPECT_EQ(read_stdin_command(line), expected);
    }
}

}  // namespace
}  // namespace kiv::sim_agent
