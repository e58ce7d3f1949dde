/*
 * Saves PC credentials to real folders under the temporary directory, reads them back and looks at
 * the file modes on disk. One test follows the good path: save, check, load, then save over the
 * same folder. The other starts each case from a complete saved folder, spoils one thing in it and
 * expects loading to fail with a matching message. The fixture gives each test its own root path
 * and clears it before and after the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kiv/sim_agent/pc_folder.hpp"

namespace kiv::sim_agent {
namespace {

class PcFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the test name keeps tests within one run
        // apart. The path is only computed here; the directory itself is not created, so saving
        // has to make it.
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("pc-folder-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, so 0600
    // compares directly. A failed stat is reported and gives mode 0, since the struct starts
    // zeroed.
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::filesystem::path root_;
};

TEST_F(PcFolderTest, SavesOneFolderPerPcWithAPrivateKey) {
    const PcCredentials credentials{"KEY PEM\n", "CERT PEM\n", "CA PEM\n"};
    // A permissive umask must not widen the key's mode.
    const mode_t old_umask = ::umask(0);
    const auto folder = pc_folder(root_, "pc-001");
    // The umask belongs to the whole process, so it is put back before the assertion below, which
    // would leave the test early on failure.
    auto saved = save_pc_credentials(folder, credentials);
    ::umask(old_umask);
    ASSERT_TRUE(saved) << saved.error().full_text();

    EXPECT_EQ(folder, root_ / "pc-001");
    struct Expect {
        std::string_view name;
        unsigned mode;
        std::string content;
    };
    for (const Expect& e : {Expect{key_file_name, 0600, "KEY PEM\n"}, Expect{cert_file_name, 0644, "CERT PEM\n"},
                            Expect{ca_file_name, 0644, "CA PEM\n"}}) {
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(mode_of(folder / e.name), e.mode);
        std::ifstream in(folder / e.name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), e.content);
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_FALSE(std::filesystem::exists(folder / "key.pem.tmp"));
    EXPECT_TRUE(has_pc_credentials(folder));

    auto loaded = load_pc_credentials(folder);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->key_pem, credentials.key_pem);
    EXPECT_EQ(loaded->cert_pem, credentials.cert_pem);
    EXPECT_EQ(loaded->ca_pem, credentials.ca_pem);

    // Saving again (a renewed certificate) replaces the files in place.
    ASSERT_TRUE(save_pc_credentials(folder, {"KEY 2\n", "CERT 2\n", "CA PEM\n"}));
    EXPECT_EQ(load_pc_credentials(folder)->cert_pem, "CERT 2\n");
    EXPECT_EQ(mode_of(folder / key_file_name), 0600u);
}

TEST_F(PcFolderTest, RefusesFoldersThatAreIncompleteOrShareTheKey) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> spoil;
        std::string error_end;
    };
    const std::vector<Case> cases = {
        {"key readable by the group", [](const auto& f) { ::chmod((f / key_file_name).c_str(), 0640); },
         "key.pem may be read by others; it must be mode 0600"},
        {"key readable by all", [](const auto& f) { ::chmod((f / key_file_name).c_str(), 0644); },
         "key.pem may be read by others; it must be mode 0600"},
        {"key is a link", [](const auto& f) {
             // The link leads to the same key, still with mode 0600, so only the check for a plain
             // file can refuse it.
             std::filesystem::rename(f / key_file_name, f / "elsewhere.pem");
             std::filesystem::create_symlink(f / "elsewhere.pem", f / key_file_name);
         },
         "key.pem is not a plain file"},
        {"no certificate", [](const auto& f) { std::filesystem::remove(f / cert_file_name); }, "cert.pem"},
        {"no authority", [](const auto& f) { std::filesystem::remove(f / ca_file_name); }, "ca.pem"},
        {"no key", [](const auto& f) { std::filesystem::remove(f / key_file_name); },
         "key.pem: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable refers into the vector, so the pointer difference is its index: the
        // folders run from pc-0 to pc-5 and no case sees another's damage.
        const auto folder = pc_folder(root_, "pc-" + std::to_string(&c - cases.data()));
        ASSERT_TRUE(save_pc_credentials(folder, {"K\n", "C\n", "A\n"}));
        c.spoil(folder);
        auto loaded = load_pc_credentials(folder);
        ASSERT_FALSE(loaded);
        const std::string text = loaded.error().full_text();
        EXPECT_TRUE(text.ends_with(c.error_end)) << text;
    }
}

}  // namespace
}  // namespace kiv::sim_agent
