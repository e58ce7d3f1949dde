// The agent link of the kiv-hub program, black-box: PCs admitted into a data
// folder beforehand, then kiv-hub inside a network namespace of the test's
// own, an independent agent and console (python3-websockets) and fleets of
// kiv-sim-agent PCs. hub.db is read back afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/core/settings.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
    {
        std::ofstream out(p);
        out << text;
    }
    fs::permissions(p, mode);
}

// The folder layout kiv-sim-agent reads; the Python agent uses it too.
void admit_into_folder(Hub& hub, const std::string& id, const fs::path& folder, const std::string& ca_pem) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    auto key = testing::make_pc_key(id);
    auto cert = admit_pc(hub, testing::pc_info(id), key.csr_pem);
    ASSERT_TRUE(cert) << cert.error().full_text();
    write_file(folder / "key.pem", key.key_pem, fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder / "cert.pem", *cert, fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder / "ca.pem", ca_pem, fs::perms::owner_read | fs::perms::owner_write);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AgentProgram, IndependentAgentConsoleAndFiftySimulatedPcs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto pc_dir = dir.path() / "pc-py";
    const auto fleet_dir = dir.path() / "fleet";
    {
        auto hub = testing::open_test_hub(data);
        const auto ca_pem = file_text(data / "ca.crt");
        ASSERT_NE(ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
        admit_into_folder(*hub, "pc-py", pc_dir, ca_pem);
        for (int n = 1; n <= 50; ++n) {
            char id[16];
            std::snprintf(id, sizeof id, "pc-%03d", n);
            admit_into_folder(*hub, id, fleet_dir / id, ca_pem);
        }
    }

    const auto hub_log = dir.path() / "hub.log";
    const std::string script =
        "ip link set lo up || exit 90\n"
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string() +
        " KIV_REPORT_URL=off SPDLOG_LEVEL=debug " KIV_HUB_BINARY " --data-dir " + data.string() +
        " --console-bind 127.0.0.1:7400 --agent-bind 127.0.0.1:7401 > " + hub_log.string() + " 2>&1 &\n"
        "hub=$!\n"
        "for i in $(seq 1 400); do grep -q 'hub: console on' " + hub_log.string() + " && break; sleep 0.05; done\n" +
        testing::python3() + " " KIV_AGENT_SCENARIOS " 7400 7401 " + pc_dir.string() + " " + fleet_dir.string() +
        " " KIV_SIM_AGENT_BINARY " " + dir.path().string() + "\nrc=$?\n"
        "kill -TERM $hub; wait $hub; echo hub-exit=$?\nexit $rc\n";
    write_file(dir.path() / "run.sh", script, fs::perms::owner_all);
    const auto out = dir.path() / "out";
    const auto command = "unshare -n sh " + (dir.path() / "run.sh").string() + " > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    const auto log = file_text(hub_log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(out) << "\n--- hub log tail\n"
                                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_NE(file_text(out).find("hub-exit=0"), std::string::npos) << file_text(out);

    // Logged, one line each, and never a frame's content.
    EXPECT_GE(count_of(log, "PC connected"), 102u);
    EXPECT_NE(log.find("unreadable agent message"), std::string::npos);
    EXPECT_EQ(log.find("this is not json"), std::string::npos);
    EXPECT_EQ(log.find("aaaaaaaa"), std::string::npos);
    EXPECT_EQ(log.find("Eyes"), std::string::npos);
    EXPECT_NE(log.find("PC connected device=pc-py host=pyhost\n"), std::string::npos);
    EXPECT_EQ(log.find("py\nhost"), std::string::npos);
    EXPECT_EQ(log.find("py\\nhost"), std::string::npos);

    auto hub = testing::open_test_hub(data);
    // pc-py: lock, the hub's relock after the reconnection (with its new
    // host name), the refused unlock, its removal; then the two fleets. The relock writes its entry from a task
    // of its own, so the order of the first three is not fixed.
    const std::multiset<std::string> expected = {
        "Ada (admin) | lock | py-host | 1 | 1 | Eyes \"front\"",
        "Talvek Kiv | relock | pyhost | 1 | 1 | -",
        "Ada (admin) | unlock | pyhost | 1 | 0 | -",
        "Ada (admin) | unpair | pyhost | 1 | 1 | -",
        "Ada (admin) | lock | All online PCs | 50 | 50 | -",
        "Ada (admin) | unlock | sim-pc-001, sim-pc-002, sim-pc-003, sim-pc-004, sim-pc-005, sim-pc-006, sim-pc-007, "
        "sim-pc-008, sim-pc-009, sim-pc-010, \u2026 (+40) | 50 | 50 | -",
        "Ada (admin) | blank | All online PCs | 50 | 45 | -",
    };
    std::multiset<std::string> commands;
    std::string listed;
    for (const auto& row : testing::audit_rows(*hub)) {
        const auto line = row.actor + " | " + row.action + " | " + row.targets + " | " + std::to_string(row.sent) +
                          " | " + std::to_string(row.ok) + " | " + row.detail.value_or("-");
        listed += line + "\n";
        static const std::set<std::string> command_actions{"lock", "blank", "unlock", "relock", "unpair"};
        if (command_actions.contains(row.action)) commands.insert(line);
    }
    EXPECT_EQ(commands, expected) << listed;

    // The hello's MAC text reached hub.db and, after a restart, the map; the
    // removed PC is gone with every certificate revoked.
    {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        auto it = devices_now.find("pc-001");
        ASSERT_NE(it, devices_now.end());
        EXPECT_EQ(it->second.mac, "02:4b:53:00:00:01");
        EXPECT_EQ(it->second.view.hostname, "sim-pc-001");
        EXPECT_FALSE(devices_now.contains("pc-py"));
    }
    {
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("SELECT count(*) FROM certs WHERE device_id = 'pc-py' AND revoked = 0");
        ASSERT_TRUE(stmt);
        auto row = stmt->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(stmt->column_int(0), 0);
    }
    // Only the 45 PCs that acknowledged the blank lock are wanted locked.
    const auto locks = testing::setting(*hub, "locks");
    ASSERT_TRUE(locks);
    EXPECT_EQ(count_of(*locks, "\"blank\":true"), 45u) << *locks;
    EXPECT_EQ(locks->find("pc-py"), std::string::npos) << *locks;
}

}  // namespace
}  // namespace kiv::hub
