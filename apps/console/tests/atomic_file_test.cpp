/*
 * Checks that write_file_atomically leaves either the old file or the new one, whole, and no
 * temporary file beside it. Each test works in a temporary folder of its own and lists that folder
 * at the end, so a leftover under whatever name shows up. Failures are forced through hooks at
 * named steps, and once by a rename the system itself refuses; a last test lets two threads race
 * for one file.
 */
#include <kiv/console/atomic_file.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kiv::console {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kiv-atomic-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in the buffer, so the pattern has to be a
        // writable string.
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(path)) all.push_back(entry.path().filename().string());
        // A directory is listed in no set order; sorting makes the result comparable.
        std::sort(all.begin(), all.end());
        return all;
    }
};

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Whatever the umask, and whatever mode the file it replaces had, the new
// file is readable and writable by its owner only.
TEST(AtomicFile, ReplacesTheFileReadableByItsOwnerOnly) {
    const struct {
        const char* name;
        mode_t umask;
        std::optional<mode_t> old_mode;  // of a file already there
    } cases[] = {
        {"console-pins.json", 0, std::nullopt},   {"console-pins.json", 022, 0644},
        {"remote-lab.json", 027, std::nullopt},   {"remote-lab.json", 0, 0666},
        {"console-pins.json", 077, 0600},         {"remote-lab.json", 022, 0604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " umask " + std::to_string(c.umask));
        Folder folder;
        const fs::path file = folder.path / c.name;
        if (c.old_mode) {
            std::ofstream(file) << "old";
            // Set by chmod, because the mode a file gets at creation is already cut down by the
            // umask of the process.
            ASSERT_EQ(::chmod(file.c_str(), *c.old_mode), 0);
        }
        // The umask belongs to the whole process. It is put back before the first assertion that
        // could leave the test, or later tests would inherit it.
        const mode_t before = ::umask(c.umask);
        const auto first = write_file_atomically(file, "first\n");
        const auto second = write_file_atomically(file, "second");
        ::umask(before);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(read(file), "second");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must
        // be clear as well.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.names(), std::vector<std::string>{c.name});
    }
}

TEST(AtomicFile, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
    for (const std::string step : {"create", "write", "sync", "rename"}) {
        SCOPED_TRACE(step);
        Folder folder;
        const fs::path file = folder.path / "remote-lab.json";
        ASSERT_TRUE(write_file_atomically(file, "old and whole"));
        // The hook is told the name of the step and fails only the one under test; an empty error
        // code lets the others go on.
        const detail::AtomicWriteHooks hooks{[&](std::string_view at) {
            return at == step ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
        }};
        const auto written = write_file_atomically(file, "new", hooks);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().full_text(), std::make_error_code(std::errc::no_space_on_device).message());
        EXPECT_EQ(read(file), "old and whole");
        EXPECT_EQ(folder.names(), std::vector<std::string>{"remote-lab.json"});
    }
}

TEST(AtomicFile, RealRenameFailureLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename is refused by the system.
    Folder folder;
    const fs::path file = folder.path / "console-pins.json";
    // A file cannot be renamed over a directory. The child inside shows afterwards that the
    // directory was not cleared out of the way.
    fs::create_directories(file / "inside");
    const auto written = write_file_atomically(file, "text");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().full_text(), std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_EQ(folder.names(), std::vector<std::string>{"console-pins.json"});
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST(AtomicFile, TwoWritersLeaveOneWholeFile) {
    Folder folder;
    const fs::path file = folder.path / "console-pins.json";
    // Different letters and lengths, so a mixture, or a short text written over a long one, equals
    // neither.
    const std::string a(256 * 1024, 'a');
    const std::string b(200 * 1024, 'b');
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 50; ++i) {
            // Counted in an atomic and checked after the joins, since both threads add to it.
            if (!write_file_atomically(file, text)) ++failures;
        }
    };
    std::thread first(writer, a);
    std::thread second(writer, b);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string left = read(file);
    EXPECT_TRUE(left == a || left == b) << "a file of " << left.size() << " bytes";
    EXPECT_EQ(folder.names(), std::vector<std::string>{"console-pins.json"});
}

}  // namespace
}  // namespace kiv::console
