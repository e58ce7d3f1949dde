// Signed agent updates through the kiv-hub program, black-box: a key made
// now with openssl, an updates folder with a signed 262,145-byte package,
// kiv-hub inside a network namespace of the test's own with --updates-dir
// and --trust-update-key, kiv-sim-agent PCs, an independent download peer
// and curl (update_scenarios.py). hub.db is read back afterwards.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "update_fixture.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;

void write_private(const fs::path& p, const std::string& text) {
    testing::write_file(p, text);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// The folder layout kiv-sim-agent reads; the Python peer uses it too.
void write_pc_folder(const fs::path& folder, const testing::PcKey& key, const std::string& cert,
                     const std::string& ca_pem) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    write_private(folder / "key.pem", key.key_pem);
    write_private(folder / "cert.pem", cert);
    write_private(folder / "ca.pem", ca_pem);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Known PCs that are not connected would be chosen by update_pcs (and fail
// as offline); the PCs that only knock at the door report a newer agent.
protocol::DeviceInfo door_pc_info(const std::string& id) {
    auto info = testing::pc_info(id);
    info.agent_version = "9.9.9";
    return info;
}

void admit_into_folder(Hub& hub, const std::string& id, const fs::path& folder, const std::string& ca_pem,
                       const protocol::DeviceInfo& info) {
    auto key = testing::make_pc_key(id);
    auto cert = admit_pc(hub, info, key.csr_pem);
    ASSERT_TRUE(cert) << cert.error().full_text();
    write_pc_folder(folder, key, *cert, ca_pem);
}

TEST(UpdateProgram, SignedOfferFanOutDownloadsAndTheDoor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto updates = dir.path() / "updates";
    const auto pc_dir = dir.path() / "pc-py";
    const auto revoked_dir = dir.path() / "pc-rev";
    const auto fleet_dir = dir.path() / "fleet";
    fs::create_directories(updates);
    {
        auto hub = testing::open_test_hub(data);
        const auto ca_pem = testing::read_file(data / "ca.crt");
        admit_into_folder(*hub, "pc-py", pc_dir, ca_pem, door_pc_info("pc-py"));
        for (const char* id : {"pc-001", "pc-002", "pc-003"}) {
            admit_into_folder(*hub, id, fleet_dir / id, ca_pem, testing::pc_info(id));
        }
        // Connected only later in the run; until then it is not chosen.
        admit_into_folder(*hub, "pc-004", fleet_dir / "pc-004", ca_pem, door_pc_info("pc-004"));
        // pc-rev's first certificate is revoked when it is admitted again.
        auto first_key = testing::make_pc_key("pc-rev");
        auto first = admit_pc(*hub, door_pc_info("pc-rev"), first_key.csr_pem);
        ASSERT_TRUE(first);
        ASSERT_TRUE(admit_pc(*hub, door_pc_info("pc-rev"), testing::make_pc_key("pc-rev").csr_pem));
        write_pc_folder(revoked_dir, first_key, *first, ca_pem);
    }

    // The signer's key, made now by openssl; the package and its manifest.
    const auto key_pem = dir.path() / "signer.pem";
    const auto q = [](const fs::path& p) { return testing::shell_quote(p.string()); };
    const auto key_hex = testing::run_command("openssl genpkey -algorithm ed25519 -out " + q(key_pem) +
                                              " && openssl pkey -in " + q(key_pem) +
                                              " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    ASSERT_EQ(key_hex.status, 0);
    ASSERT_EQ(key_hex.out.size(), 64u) << key_hex.out;
    const auto package = testing::package_bytes(262'145);
    testing::write_file(updates / "talvek-kiv-agent-1.2-x86_64.pkg.tar.zst", package);
    testing::ManifestFields fields;
    fields.file = "talvek-kiv-agent-1.2-x86_64.pkg.tar.zst";
    fields.size = package.size();
    fields.sha256 = testing::sha256_hex(package);
    const auto manifest = updates / "a.manifest.json";
    testing::write_file(manifest, testing::manifest_text(fields));
    const auto signed_manifest = testing::run_command("openssl pkeyutl -sign -inkey " + q(key_pem) + " -rawin -in " +
                                                      q(manifest) + " | base64 -w0 > " + q(fs::path(manifest) += ".sig"));
    ASSERT_EQ(signed_manifest.status, 0);

    const auto hub_log = dir.path() / "hub.log";
    const std::string script =
        "ip link set lo up || exit 90\n"
        "unset http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY\n"
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string() +
        " KIV_REPORT_URL=off SPDLOG_LEVEL=info,kiv_hub::updates=debug " KIV_HUB_BINARY " --data-dir " + data.string() +
        " --updates-dir " + updates.string() + " --trust-update-key " + key_hex.out +
        " --console-bind 127.0.0.1:7400 --agent-bind 127.0.0.1:7401 > " + hub_log.string() + " 2>&1 &\n"
        "hub=$!\n"
        "for i in $(seq 1 400); do grep -q 'hub: console on' " + hub_log.string() + " && break; sleep 0.05; done\n" +
        testing::python3() + " " KIV_UPDATE_SCENARIOS " 7400 7401 " + pc_dir.string() + " " + revoked_dir.string() +
        " " + fleet_dir.string() + " " KIV_SIM_AGENT_BINARY " " + dir.path().string() + " " + updates.string() + " " +
        key_hex.out + " " + key_pem.string() + "\nrc=$?\n"
        "kill -TERM $hub; wait $hub; echo hub-exit=$?\nexit $rc\n";
    testing::write_file(dir.path() / "run.sh", script);
    const auto out = dir.path() / "out";
    const auto command = "unshare -n sh " + (dir.path() / "run.sh").string() + " > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    const auto log = testing::read_file(hub_log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(out) << "\n--- hub log tail\n"
                                      << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    EXPECT_NE(testing::read_file(out).find("hub-exit=0"), std::string::npos) << testing::read_file(out);
    EXPECT_NE(log.find("INFO kiv_hub::updates: student-PC update on offer version=1.2"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO kiv_hub::updates: student-PC update on offer version=1.3"), std::string::npos) << log;
    // The swapped package and the symlinked one, each ended with one line.
    for (const char* why : {"the package does not match its signed checksum device=pc-py",
                            "the package is a symlink device=pc-py"}) {
        EXPECT_EQ(count_of(log, std::string("ERROR kiv_hub::updates: update download ended: the package changed "
                                            "since it was checked: ") + why),
                  1u)
            << log;
    }

    auto hub = testing::open_test_hub(data);
    std::string updates_audited;
    for (const auto& row : testing::audit_rows(*hub)) {
        if (row.action == "update") {
            updates_audited += row.actor + " | " + row.targets + " | " + std::to_string(row.sent) + " | " +
                               std::to_string(row.ok) + " | " + row.detail.value_or("-") + "\n";
        }
    }
    // The refused second request wrote nothing.
    EXPECT_EQ(updates_audited,
              "Ada (admin) | sim-pc-001 | 1 | 1 | version 1.2\n"
              "Ada (admin) | sim-pc-004 | 1 | 0 | version 1.2\n");
}

}  // namespace
}  // namespace kiv::hub
