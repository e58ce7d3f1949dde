// Adding PCs to the kiv-hub program, end to end: an independent agent and
// console in Python, and kiv-sim-agent, in a network namespace of the test's
// own so that wake-on-LAN broadcasts never leave it.

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(HubPairingProgram, AddPcsEndToEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testing::TempDir dir;
    const auto command = "unshare --net " + testing::python3() + " " + testing::shell_quote(KIV_PAIRING_SCENARIOS) +
                         " " + testing::shell_quote(KIV_HUB_BINARY) + " " + testing::shell_quote(KIV_SIM_AGENT_BINARY) +
                         " " + testing::shell_quote(dir.path().string()) + " 2>&1";
    const auto run = testing::run_command(command);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("all passed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kiv::hub
