// kiv-hub as a child process driven by an independent WebSocket console
// (python3-websockets): the usage-report requests and upload frames, with
// hub.db read back and changed by python's sqlite3.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_program.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(SharesProgram, UsageRequestsAndUploadFramesFromAConsole) {
    const auto hub_log = testing::hub_log_after_scenarios(KIV_SHARES_SCENARIOS);
    ASSERT_TRUE(hub_log);

    // Each refused upload frame has its debug line under kiv_hub::shares.
    const auto& log = *hub_log;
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
