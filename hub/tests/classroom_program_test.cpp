// kiv-hub as a child process driven by an independent WebSocket console
// (python3-websockets), with hub.db changed and read back by python's sqlite3.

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

TEST(ClassroomProgram, AccountsLabNameAuditAndRoomFromAConsole) {
    testing::TempDir dir;
    const auto console_port = std::to_string(unused_port());
    const auto data = dir.path() / "data";
    testing::HubProgram hub(testing::lab_hub_args(data, console_port), dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log(testing::console_ready_line(console_port), 20s)) << hub.out();

    const auto scenarios = dir.path() / "scenarios";
    EXPECT_EQ(testing::run_script(KIV_CLASSROOM_SCENARIOS, console_port + " " + (data / "hub.db").string(), scenarios), 0)
        << file_text(scenarios);

    const auto log = hub.out();
    EXPECT_NE(log.find("action=rename_lab"), std::string::npos);
    // PINs never reach the log.
    for (const char* secret : {"correct-horse-9", "second-pin-2", "bo-pin-123", "bo-pin-999"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace kiv::hub
