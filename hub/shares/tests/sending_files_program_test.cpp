// Sending files through the kiv-hub program, black-box: PCs admitted into a
// data folder beforehand, then kiv-hub inside a network namespace of the
// test's own with an independent console (python3-websockets), an
// independent agent and raw-frame reader (python3 ssl), kiv-sim-agent PCs
// and curl at the share door. The disk-full case runs the hub in a mount
// namespace too, with small tmpfs mounts over its shares folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"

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

// A lab with the Python PCs (pc-py, pc-gone) and the kiv-sim-agent PCs
// pc-001 to pc-<fleet> admitted; their folders under `pcs`.
void make_lab(const fs::path& data, const fs::path& pcs, int fleet) {
    auto hub = testing::open_test_hub(data);
    const auto ca_pem = file_text(data / "ca.crt");
    ASSERT_NE(ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    for (const char* id : {"pc-py", "pc-gone"}) admit_into_folder(*hub, id, pcs / id, ca_pem);
    for (int n = 1; n <= fleet; ++n) {
        char id[16];
        std::snprintf(id, sizeof id, "pc-%03d", n);
        admit_into_folder(*hub, id, pcs / id, ca_pem);
    }
}

// How kiv-hub starts. The scenarios judge the hub's peak RSS over a large
// share; ASan's quarantine (256 MiB by default) keeps freed blocks resident
// and would count in it, so an ASan hub runs with a small one.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* hub_env = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4\" ";
#else
constexpr const char* hub_env = "";
#endif

// Runs `body` (a shell script fragment that starts kiv-hub with start_hub,
// runs the scenarios and stops the hub) inside `unshare -n`, with lo up.
// Gives the script's output; the exit status goes to `status`.
std::string run_in_namespace(const fs::path& dir, const std::string& unshare, const std::string& body, int& status) {
    const auto hub_log = dir / "hub.log";
    const std::string script =
        "ip link set lo up || exit 90\n"
        "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string() + "\n"
        "export KIV_REPORT_URL=off SPDLOG_LEVEL=debug\n"
        "start_hub() {\n"
        "  " + std::string(hub_env) +
        KIV_HUB_BINARY " --data-dir \"$1\" --console-bind 127.0.0.1:7400 --agent-bind 127.0.0.1:7401 >> " +
        hub_log.string() + " 2>&1 &\n"
        "  hub=$!\n"
        "  for i in $(seq 1 400); do grep -q 'hub: console on' " + hub_log.string() + " && break; sleep 0.05; done\n"
        "}\n" + body;
    write_file(dir / "run.sh", script, fs::perms::owner_all);
    const auto out = dir / "out";
    const auto command = unshare + " sh " + (dir / "run.sh").string() + " > " + out.string() + " 2>&1";
    const int raw = std::system(command.c_str());
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return file_text(out);
}

std::string scenario_command(const std::string& which, const fs::path& dir, const fs::path& data,
                             const fs::path& pcs) {
    return testing::python3() + " " KIV_SENDING_FILES_SCENARIOS " " + which + " 7400 7401 " + data.string() + " " +
           pcs.string() + " " KIV_SIM_AGENT_BINARY " " + dir.string() + " " + (dir / "hub.log").string();
}

std::string log_tail(const fs::path& log_path) {
    const auto log = file_text(log_path);
    return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
}

TEST(SendingFilesProgram, SharesReachPcsThroughTheDoorAndTheLimits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto pcs = dir.path() / "pcs";
    make_lab(data, pcs, 16);
    if (HasFatalFailure()) return;

    int status = 0;
    const auto out = run_in_namespace(
        dir.path(), "unshare -n",
        "start_hub " + data.string() + "\nexport HUB_PID=$hub\n" + scenario_command("main", dir.path(), data, pcs) +
            "\nrc=$?\nkill -TERM $hub; wait $hub; echo hub-exit=$?\nexit $rc\n",
        status);
    EXPECT_EQ(status, 0) << out << "\n--- hub log tail\n" << log_tail(dir.path() / "hub.log");

    // No file content or upload bytes in the log: the files hold this marker.
    const auto log = file_text(dir.path() / "hub.log");
    EXPECT_EQ(log.find("kiv-secret-bytes"), std::string::npos);
}

TEST(SendingFilesProgram, AFullDiskEndsTheUploadAndTheNextShareArrives) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto pcs = dir.path() / "pcs";
    make_lab(data, pcs, 1);
    if (HasFatalFailure()) return;
    fs::create_directories(data / "shares");

    // Opening the hub empties "shares", fails on the mount point and goes on.
    int status = 0;
    const auto out = run_in_namespace(
        dir.path(), "unshare -n unshare --mount --propagation private",
        "mount -t tmpfs -o size=1m,mode=0700 kiv-full " + (data / "shares").string() + " || exit 91\n" +
            "start_hub " + data.string() + "\nexport HUB_PID=$hub\n" + scenario_command("disk", dir.path(), data, pcs) +
            "\nrc=$?\nkill -TERM $hub; wait $hub; echo hub-exit=$?\nexit $rc\n",
        status);
    EXPECT_EQ(status, 0) << out << "\n--- hub log tail\n" << log_tail(dir.path() / "hub.log");
    // The mounts went with their namespace.
    EXPECT_EQ(file_text("/proc/self/mounts").find("kiv-full"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hub
