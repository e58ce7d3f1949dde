// kiv-hub as a child process: classes and presenting from independent
// WebSocket consoles (python3-websockets), hub.db read back with sqlite3,
// and the slide log lines in the program's own output.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_program.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::file_text;
using testing::unused_port;

TEST(PresentingProgram, ClassesPresentingAndSlidesFromConsoles) {
    testing::TempDir dir;
    const auto console_port = std::to_string(unused_port());
    const auto data = dir.path() / "data";
    testing::HubProgram hub(testing::lab_hub_args(data, console_port), dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log(testing::console_ready_line(console_port), 20s)) << hub.out();

    const auto scenarios = dir.path() / "scenarios";
    EXPECT_EQ(testing::run_script(KIV_PRESENTING_SCENARIOS, console_port + " " + (data / "hub.db").string(), scenarios), 0)
        << file_text(scenarios);

    const auto log = hub.out();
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
