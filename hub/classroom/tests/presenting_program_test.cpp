// kiv-hub as a child process: classes and presenting from independent
// WebSocket consoles (python3-websockets), hub.db read back with sqlite3,
// and the slide log lines in the program's own output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_program.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(PresentingProgram, ClassesPresentingAndSlidesFromConsoles) {
    const auto hub_log = testing::hub_log_after_scenarios(KIV_PRESENTING_SCENARIOS);
    ASSERT_TRUE(hub_log);

    const auto& log = *hub_log;
    const std::vector<std::string> lines{
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide of 2561\u00d71440 is not allowed console=",
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide frame too short console=",
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide is not a JPEG console=",
        "DEBUG kiv_hub: a picture from a console that is not presenting dropped console=",
    };
    for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Frame bytes never reach the log.
    EXPECT_EQ(log.find("PNG"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hub
