// kiv-hub's first report check, end to end: the real 120 s wait, a local
// HTTPS receiver trusted through the system store of the test's own mount
// namespace, and an independent console and signature check in Python.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace kiv::hub {
namespace {

TEST(UsageReportProgram, FirstCheckSendsASignedReport) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
    testing::TempDir dir;
    const auto command = "unshare --mount --net " + testing::python3() + " " +
                         testing::shell_quote(KIV_REPORT_SCENARIO) + " " + testing::shell_quote(KIV_HUB_BINARY) + " " +
                         testing::shell_quote(KIV_REPORT_RECEIVER) + " " + testing::shell_quote(KIV_MAKE_REPORT_CA) +
                         " " + testing::shell_quote(KIV_HUB_TESTING_DIR) + " " +
                         testing::shell_quote(dir.path().string()) + " 2>&1";
    const auto run = testing::run_command(command);
    if (run.status != 0) {
        std::ifstream log(dir.path() / "hub.log");
        ADD_FAILURE() << "scenario exit status " << run.status << "\n" << run.out << "\n--- hub log\n" << log.rdbuf();
    }
    EXPECT_NE(run.out.find("all passed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kiv::hub
