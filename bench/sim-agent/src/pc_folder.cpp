/*
 * Keeps a PC's private key, certificate and authority as three files in its own folder and reads
 * them back. Saving puts each file in place through a temporary one and a rename, with the
 * certificate last. Loading first checks the type and mode of the key file, while
 * has_pc_credentials only asks whether the three files exist.
 */
#include "kiv/sim_agent/pc_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kiv::sim_agent {

namespace {

std::string system_text(int error_number) { return std::strerror(error_number); }

// The content goes to a .tmp file beside the target and is then renamed over it, so a reader finds
// the old file or the complete new one. A .tmp left by an earlier failure is emptied by O_TRUNC.
kiv::Status write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return kiv::fail("could not create " + temporary.string() + ": " + system_text(errno));
    // O_CREAT's mode is filtered by the umask and ignored for an old file.
    if (::fchmod(fd, mode) != 0) {
        // close may overwrite errno, so it is saved first.
        int saved = errno;
        ::close(fd);
        return kiv::fail("could not set the mode of " + temporary.string() + ": " + system_text(saved));
    }
    std::size_t written = 0;
    // write may take less than asked: if 600 of 1000 bytes go out, the next call sends the 400
    // from offset 600.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = errno;
            ::close(fd);
            return kiv::fail("could not write " + temporary.string() + ": " + system_text(saved));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return kiv::fail("could not write " + temporary.string() + ": " + system_text(errno));
    // Renaming only after the flush keeps the final name from pointing at data that never reached
    // the disk.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return kiv::fail("could not put " + path.string() + " in place: " + system_text(errno));
    return kiv::ok();
}

kiv::Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kiv::fail("could not read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return kiv::fail("could not read " + path.string());
    return text.str();
}

}  // namespace

std::filesystem::path pc_folder(const std::filesystem::path& state_dir, std::string_view device_id) {
    return state_dir / std::string(device_id);
}

// has_pc_credentials wants all three files, so a first save that stops halfway still counts as not
// paired.
kiv::Status save_pc_credentials(const std::filesystem::path& folder, const PcCredentials& credentials) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return kiv::fail("could not create " + folder.string() + ": " + error.message());
    // Set explicitly because create_directories leaves the mode of an existing folder alone.
    if (::chmod(folder.c_str(), 0700) != 0)
        return kiv::fail("could not set the mode of " + folder.string() + ": " + system_text(errno));
    if (auto key = write_file(folder / key_file_name, credentials.key_pem, 0600); !key) return key;
    if (auto ca = write_file(folder / ca_file_name, credentials.ca_pem, 0644); !ca) return ca;
    return write_file(folder / cert_file_name, credentials.cert_pem, 0644);
}

kiv::Result<PcCredentials> load_pc_credentials(const std::filesystem::path& folder) {
    const auto key_path = folder / key_file_name;
    struct stat info {};
    // lstat looks at the link itself, so a symbolic link in place of the key fails the plain file
    // test below.
    if (::lstat(key_path.c_str(), &info) != 0)
        return kiv::fail("could not read " + key_path.string() + ": " + system_text(errno));
    if (!S_ISREG(info.st_mode)) return kiv::fail(key_path.string() + " is not a plain file");
    // 077 selects the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
    // leave zero.
    if ((info.st_mode & 077) != 0) return kiv::fail(key_path.string() + " may be read by others; it must be mode 0600");
    PcCredentials credentials;
    auto key = read_file(key_path);
    if (!key) return kiv::fail(key.error());
    auto cert = read_file(folder / cert_file_name);
    if (!cert) return kiv::fail(cert.error());
    auto ca = read_file(folder / ca_file_name);
    if (!ca) return kiv::fail(ca.error());
    credentials.key_pem = std::move(*key);
    credentials.cert_pem = std::move(*cert);
    credentials.ca_pem = std::move(*ca);
    return credentials;
}

// The error_code overloads return false instead of throwing. A true answer does not promise that
// load_pc_credentials succeeds, since the key's mode is not looked at here.
bool has_pc_credentials(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / key_file_name, error) &&
           std::filesystem::is_regular_file(folder / cert_file_name, error) &&
           std::filesystem::is_regular_file(folder / ca_file_name, error);
}

}  // namespace kiv::sim_agent
