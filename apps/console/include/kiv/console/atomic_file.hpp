#pragma once

// Replacing one of the application's small files so that a crash, a full
// disk or a second writer never leaves half a file: the bytes go to a new
// file beside it, which is synced and renamed over the old one.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <kiv/common/error.hpp>

namespace kiv::console {

namespace detail {
// Test hook: called before each step ("create", "write", "sync", "rename",
// "sync folder"); an error it answers fails that step as the system would.
struct AtomicWriteHooks {
    std::function<std::error_code(std::string_view step)> fail_step;
};
}  // namespace detail

// The new file gets the usual mode (0666 less the umask). On failure the
// temporary file is removed and the old file is untouched; the failure is
// the system's own text, for the caller to put in context.
kiv::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                  const detail::AtomicWriteHooks& hooks = {});

}  // namespace kiv::console
