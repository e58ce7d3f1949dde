// kiv-hub as a child process driven by an independent WebSocket console
// (python3-websockets), with hub.db changed and read back by python's sqlite3.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_program.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(ClassroomProgram, AccountsLabNameAuditAndRoomFromAConsole) {
    const auto hub_log = testing::hub_log_after_scenarios(KIV_CLASSROOM_SCENARIOS);
    ASSERT_TRUE(hub_log);

    const auto& log = *hub_log;
    EXPECT_NE(log.find("action=rename_lab"), std::string::npos);
    // PINs never reach the log.
    for (const char* secret : {"correct-horse-9", "second-pin-2", "bo-pin-123", "bo-pin-999"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace kiv::hub
