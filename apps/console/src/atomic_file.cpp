/*
 * Replaces a file's content in one step: the bytes go to a new hidden file in the same folder, are
 * synced, and only then renamed over the target. Until the rename the target is untouched, so a
 * reader finds either the old content or the new. Failures between creation and rename share one
 * exit that closes and deletes the temporary file.
 */
#include <kiv/console/atomic_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace kiv::console {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code injected(const detail::AtomicWriteHooks& hooks, std::string_view step) {
    return hooks.fail_step ? hooks.fail_step(step) : std::error_code{};
}

// ".console-pins.json.1f0c9a2b7d4e": hidden, beside the file, and unique
// among writers in any process.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += digits[source() % 16];
    // In the target's own folder both names are on one file system, which rename needs.
    return path.parent_path() / ("." + path.filename().string() + "." + suffix);
}

kiv::Status failed(std::error_code failure) { return kiv::fail(failure.message()); }

}  // namespace

kiv::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                  const detail::AtomicWriteHooks& hooks) {
    std::filesystem::path temporary;
    int fd = -1;
    // Only a name already taken leads to another try; any other failure of open ends the write.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        if (auto failure = injected(hooks, "create")) return failed(failure);
        // Pins and lab addresses are this user's own, whatever the umask.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return failed(last_error());
    }
    if (fd < 0) return failed(std::make_error_code(std::errc::file_exists));

    // The argument is evaluated before this body runs, so close and unlink cannot overwrite the
    // errno being reported.
    auto give_up = [&](std::error_code failure) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return failed(failure);
    };
    if (::fchmod(fd, 0600) != 0) return give_up(last_error());
    if (auto failure = injected(hooks, "write")) return give_up(failure);
    for (std::string_view left = bytes; !left.empty();) {
        const ssize_t written = ::write(fd, left.data(), left.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return give_up(last_error());
        }
        // A write may take less than it was offered: with 4 of 10 bytes written, the next round
        // offers the last 6.
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    if (auto failure = injected(hooks, "sync")) return give_up(failure);
    if (::fsync(fd) != 0) return give_up(last_error());
    const int closed = ::close(fd);
    // Keeps give_up from closing the same descriptor twice when close itself failed.
    fd = -1;
    if (closed != 0) return give_up(last_error());
    if (auto failure = injected(hooks, "rename")) return give_up(failure);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(last_error());

    // The rename itself reaches the disk only with the folder.
    if (auto failure = injected(hooks, "sync folder")) return failed(failure);
    // A bare file name has an empty parent path, which open would refuse. A failure from here on
    // is reported although the target already holds the new bytes.
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return failed(last_error());
    const int synced = ::fsync(folder_fd);
    const std::error_code sync_failure = synced != 0 ? last_error() : std::error_code{};
    ::close(folder_fd);
    if (sync_failure) return failed(sync_failure);
    return kiv::ok();
}

}  // namespace kiv::console
