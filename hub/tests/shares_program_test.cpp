// kiv-hub as a child process driven by an independent WebSocket console
// (python3-websockets): the usage-report requests and upload frames, with
// hub.db read back and changed by python's sqlite3.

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

TEST(SharesProgram, UsageRequestsAndUploadFramesFromAConsole) {
    testing::TempDir dir;
    const auto console_port = std::to_string(unused_port());
    const auto data = dir.path() / "data";
    testing::HubProgram hub(testing::lab_hub_args(data, console_port), dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log(testing::console_ready_line(console_port), 20s)) << hub.out();

    const auto scenarios = dir.path() / "scenarios";
    EXPECT_EQ(testing::run_script(KIV_SHARES_SCENARIOS, console_port + " " + (data / "hub.db").string(), scenarios), 0)
        << file_text(scenarios);

    // Each refused upload frame has its debug line under kiv_hub::shares.
    const auto log = hub.out();
    for (const char* line : {"kiv_hub::shares: upload frame dropped: not an upload frame",
                             "kiv_hub::shares: upload frame dropped: upload frame version 2 not understood",
                             "kiv_hub::shares: upload frame dropped: upload piece too large",
                             "kiv_hub::shares: upload for a share this console did not start dropped "
                             "share=00112233445566778899aabbccddeeff"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
}  // namespace kiv::hub
