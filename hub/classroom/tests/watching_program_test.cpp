// kiv-hub as a child process with two PCs known from hub.db but not
// connected, driven by independent websockets consoles.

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

// The script's output goes to the file out, which callers print when the exit status is not 0.
int run_scenarios(const std::string& args, const fs::path& out) {
    return testing::run_script(KIV_WATCHING_SCENARIOS, args, out);
}

TEST(WatchingProgram, WatchLiveViewControlAndInputFromConsoles) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto hub_db = (data / "hub.db").string();
    {
        // The first run is there to leave a hub.db behind. Waiting for the console line makes sure
        // startup got that far before the hub is stopped.
        const auto port = std::to_string(unused_port());
        testing::HubProgram first(testing::lab_hub_args(data, port), dir.path() / "first.log");
        ASSERT_TRUE(first.wait_for_log(testing::console_ready_line(port), 20s)) << first.out();
        first.stop();
    }
    // Seeding happens between the two runs, while no hub has the database in use. The second hub
    // then finds the PCs when it starts.
    ASSERT_EQ(run_scenarios("seed " + hub_db, dir.path() / "seed"), 0) << file_text(dir.path() / "seed");

    const auto port = std::to_string(unused_port());
    testing::HubProgram hub(testing::lab_hub_args(data, port), dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log(testing::console_ready_line(port), 20s)) << hub.out();
    // EXPECT rather than ASSERT, so the log is still checked when a scenario fails.
    EXPECT_EQ(run_scenarios("run " + port + " " + hub_db, dir.path() / "run"), 0) << file_text(dir.path() / "run");

    const auto log = hub.out();
    EXPECT_NE(log.find("bad input dropped"), std::string::npos) << log;
    // One bad batch, one line.
    EXPECT_EQ(log.find("bad input dropped"), log.rfind("bad input dropped"));
}

}  // namespace
}  // namespace kiv::hub
