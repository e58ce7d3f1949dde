// Keeping the lab authority in "ca.crt" and "ca.key". Replacing either file
// by accident would cut off every paired PC, so a new authority is made only
// when neither exists, and anything else that looks wrong stops the opening.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "kiv/common/log.hpp"
#include "kiv/common/utf8.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/security_error.hpp"
#include "lab_ca_internal.hpp"

namespace kiv::security {

namespace {

namespace fs = std::filesystem;

// Applies to the key and the certificate file alike, and keeps a wrong file from being read whole
// into memory.
constexpr std::size_t max_authority_file_bytes = 1024 * 1024;

// Closes its file descriptor on each way out of a function. A negative value means there is
// nothing to close, so a failed open can be stored directly.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Afterwards the destructor does nothing; write_new_file needs this to call close itself and
    // see its result.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Callers pass errno straight after the failed call, before another call can change it.
tl::unexpected<kiv::Error> file_failure(int error_number, const std::string& doing) {
    return tl::unexpected(SecurityError::file_from_errno(error_number).to_error().context(doing));
}

enum class Presence { missing, present };

// lstat does not follow links, so a dangling link counts as present. Just ENOENT means missing:
// were a refused lookup taken for a missing file, load_or_create_lab_ca could make a second
// authority beside the first.
kiv::Result<Presence> presence(const fs::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) return Presence::present;
    if (errno == ENOENT) return Presence::missing;
    return file_failure(errno, "could not look at " + path.string());
}

const kiv::log::Logger& files_log() {
    static const kiv::log::Logger logger{"kiv_security"};
    return logger;
}

// The key is the lab's whole trust: it must be this user's own regular file,
// not a link and not someone else's file.
kiv::Status check_key_file(const fs::path& path, const struct stat& opened, const std::string& doing) {
    const std::string rule = "ca.key must be a regular file owned by the user the hub runs as (uid " +
                             std::to_string(::geteuid()) + ")";
    struct stat named;
    // The open in read_text follows links, so the path is looked at again here without following
    // them.
    if (::lstat(path.c_str(), &named) != 0) return file_failure(errno, doing);
    if (S_ISLNK(named.st_mode)) return kiv::fail(kiv::Error(rule + "; it is a symbolic link").context(doing));
    // Device and inode together identify a file. If they differ, the name now leads to another
    // file than the one being read.
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return kiv::fail(kiv::Error(rule + "; it changed while it was opened").context(doing));
    }
    // The owner comes from the open descriptor, so it belongs to the file whose bytes will be
    // read.
    if (opened.st_uid != ::geteuid()) {
        return kiv::fail(kiv::Error(rule + "; it is owned by uid " + std::to_string(opened.st_uid)).context(doing));
    }
    // Read permission for group or others gives a warning, and loading goes on.
    if ((opened.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        files_log().warn("ca.key can be read by other users of this computer; only its owner should (chmod 600)",
                         {{"path", path.string()}});
    }
    return kiv::ok();
}

// The key role adds the check_key_file rules; a certificate may be a link or belong to another
// user.
enum class FileRole { certificate, key };

kiv::Result<std::string> read_text(const fs::path& path, FileRole role) {
    const std::string doing = "could not read " + path.string();
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the file
    // type can be checked.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return file_failure(errno, doing);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return file_failure(errno, doing);
    if (S_ISDIR(info.st_mode)) return file_failure(EISDIR, doing);
    // Pipes, sockets and devices end here as EINVAL; directories got their own error above.
    if (!S_ISREG(info.st_mode)) return file_failure(EINVAL, doing);
    if (role == FileRole::key) {
        if (auto checked = check_key_file(path, info, doing); !checked) return fail(checked.error());
    }
    // Refuses a large file before reading it. The loop checks again, because the file can grow
    // after fstat.
    if (static_cast<std::size_t>(info.st_size) > max_authority_file_bytes) return file_failure(EFBIG, doing);
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before it delivers data; that is a retry, not a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_failure(errno, doing);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_authority_file_bytes) return file_failure(EFBIG, doing);
    }
    if (!kiv::is_valid_utf8(text)) return file_failure(EILSEQ, doing);
    return text;
}

// Reads, parses and matches both files, and gives an authority if all of it succeeds. The
// certificate path may also be the temporary file, as finish_certificate_rename uses it. The key
// is read first, so its error is the one reported when both files are bad.
kiv::Result<LabCa> load_lab_ca(const fs::path& cert_path, const fs::path& key_path) {
    auto key_text = read_text(key_path, FileRole::key);
    if (!key_text) return fail(key_text.error());
    auto cert_text = read_text(cert_path, FileRole::certificate);
    if (!cert_text) return fail(cert_text.error());

    auto key_der = load_private_key_pem(*key_text);
    // The PEM text is wiped before the parse result is looked at, so a failed parse does not leave
    // it behind either.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    if (!key_der) return fail(SecurityError::certificate("PEM error: " + key_der.error().full_text()));
    const unsigned char* p = key_der->der.data();
    // Key kinds other than PKCS#8 become a null key here and share the error below.
    EvpPkeyPtr key(key_der->kind == PrivateKeyKind::pkcs8
                       ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->der.size()))
                       : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        ERR_clear_error();
        return fail(SecurityError::certificate("Could not parse key pair"));
    }

    auto cert_der = load_certificate_pem(*cert_text);
    if (!cert_der) return fail(cert_der.error());
    p = cert_der->data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(cert_der->size())));
    // d2i_X509 moves `p` past what it parsed. Bytes left over mean the block holds more than one
    // certificate structure, and it is refused.
    if (!certificate || p != cert_der->data() + cert_der->size()) {
        ERR_clear_error();
        return fail(SecurityError::certificate("Could not parse certificate"));
    }
    // Compares the certificate's public key with the private key, which catches a pair mixed from
    // two authorities. It has to run before the key is moved into lab_ca_from.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return fail(SecurityError::custom("ca.key does not belong to ca.crt"));
    }
    auto ca = detail::lab_ca_from(certificate.get(), std::move(key));
    if (!ca) return ca;
    // Keep the stored bytes exactly as they are, whatever re-encoding gives.
    ca->cert_der = std::move(*cert_der);
    // The PEM is rebuilt so that it encodes the same bytes as cert_der.
    ca->cert_pem = to_pem("CERTIFICATE", ca->cert_der);
    return ca;
}

// Creates `path` new (never through a link, never over a file), with `mode`
// set before the first byte, writes and syncs it.
kiv::Status write_new_file(const fs::path& path, std::string_view contents, mode_t mode,
                           const detail::LabCaFileHooks& hooks) {
    const std::string doing = "could not write " + path.string();
    // A temporary file left by an interrupted run would make O_EXCL fail, so it is removed first.
    // Having none is the normal case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file_failure(errno, doing);
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return file_failure(errno, doing);
    // The mode given to open is reduced by the umask: under 077, 0644 would come out as 0600.
    // fchmod sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) return file_failure(errno, doing);
    // At this point the file is empty and already has its final mode.
    if (hooks.before_first_byte) hooks.before_first_byte(path);
    while (!contents.empty()) {
        const ssize_t n = ::write(fd.get(), contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_failure(errno, doing);
        // write may accept just part of the data, so the loop goes on with the rest: after 4096 of
        // 5000 bytes, 904 remain.
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose contents
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return file_failure(errno, doing);
    // Some file systems report a write error as late as close, so the result counts. The
    // descriptor is released first so that it is not closed twice.
    if (::close(fd.release()) != 0) return file_failure(errno, doing);
    return kiv::ok();
}

// Moves a finished file into place, refusing to replace one that appeared
// meanwhile.
kiv::Status put_in_place(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return kiv::ok();
    // EINVAL and ENOSYS mean that the file system or kernel lacks the flag. Other errors, such as
    // EEXIST for a file that appeared meanwhile, are final.
    if (errno != EINVAL && errno != ENOSYS) return file_failure(errno, "could not put " + to.string() + " in place");
    // A file system without the flag: a hard link fails as well on an
    // existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return file_failure(errno, "could not put " + to.string() + " in place");
    ::unlink(from.c_str());
    return kiv::ok();
}

// Creates the path level by level: for "a/b" first "a", then "a/b". New levels are open to this
// user alone; existing ones keep their mode.
kiv::Status make_private_directories(const fs::path& directory) {
    fs::path built;
    for (const auto& part : directory) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return file_failure(errno, "could not create " + built.string());
    }
    return kiv::ok();
}

// Both files are written and synced under temporary names before either gets its final name, so a
// final name does not stand for a half-written file.
kiv::Status save_lab_ca(const LabCa& ca, const fs::path& directory, const fs::path& cert_path,
                        const fs::path& key_path, const detail::LabCaFileHooks& hooks) {
    if (auto made = make_private_directories(directory); !made) return made;
    // The temporary files lie beside the final ones, because a rename or hard link cannot cross
    // file systems.
    const fs::path key_temp = key_path.string() + ".tmp";
    const fs::path cert_temp = cert_path.string() + ".tmp";
    std::string key_pem = to_pem("PRIVATE KEY", ca.key.pkcs8_der.span());
    auto written = write_new_file(key_temp, key_pem, 0600, hooks);
    // The key text is wiped whether or not the write succeeded.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (written) written = write_new_file(cert_temp, ca.cert_pem, 0644, hooks);
    // The key goes first: a crash between the two leaves a key without its
    // certificate, which the next opening refuses rather than replaces.
    if (written) written = put_in_place(key_temp, key_path);
    // Once this succeeds, the next opening finds both files and loads them.
    if (written) written = put_in_place(cert_temp, cert_path);
    if (!written) {
        ::unlink(key_temp.c_str());
        ::unlink(cert_temp.c_str());
        // The results of the two unlinks are ignored: either file may be absent, and the first
        // failure is the one worth reporting.
        return written;
    }
    // The new names live in the directory, so it needs its own fsync to make the renames last
    // through a power loss.
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) return file_failure(errno, "could not sync " + directory.string());
    return kiv::ok();
}

// A crash between the two renames of the first start leaves "ca.key" beside
// a finished "ca.crt.tmp". When that file is a whole certificate of this very
// key, the rename is completed; anything else is left for the clear error.
// Nothing when there is nothing to finish; the rename's own failure otherwise.
std::optional<kiv::Result<LabCa>> finish_certificate_rename(const fs::path& directory, const fs::path& cert_path,
                                                            const fs::path& key_path) {
    const fs::path cert_temp = cert_path.string() + ".tmp";
    struct stat info;
    // A link or other special file under the temporary name is not picked up.
    if (::lstat(cert_temp.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Runs the usual checks on the temporary certificate, including the match with ca.key. A
    // failure gives nothing, so the caller reports the missing ca.crt instead.
    auto ca = load_lab_ca(cert_temp, key_path);
    if (!ca) return std::nullopt;
    if (auto placed = put_in_place(cert_temp, cert_path); !placed) return fail(placed.error());
    Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
        return file_failure(errno, "could not sync " + directory.string());
    return ca;
}

}  // namespace

namespace detail {

// Both files present means load, neither means create and save, and ca.crt alone is an error. With
// ca.key alone, an interrupted first start is finished if possible, otherwise that is an error
// too. The two errors carry different kinds, from which incomplete_lab_authority tells which file
// is missing.
kiv::Result<LabCa> load_or_create_lab_ca(const fs::path& directory, std::string_view lab_name,
                                         const LabCaFileHooks& hooks) {
    const fs::path cert_path = directory / lab_ca_cert_file;
    const fs::path key_path = directory / lab_ca_key_file;
    // Both lookups must succeed before anything is loaded or written.
    auto cert = presence(cert_path);
    if (!cert) return fail(cert.error());
    auto key = presence(key_path);
    if (!key) return fail(key.error());

    if (*cert == Presence::present && *key == Presence::present) return load_lab_ca(cert_path, key_path);
    if (*cert == Presence::present)
        return kiv::fail("ca.crt exists but ca.key is missing; restore ca.key, or remove ca.crt to make a new lab "
                         "authority",
                         lab_ca_key_missing_kind);
    if (*key == Presence::present) {
        if (auto finished = finish_certificate_rename(directory, cert_path, key_path)) return std::move(*finished);
        return kiv::fail("ca.key exists but ca.crt is missing; restore ca.crt, or remove ca.key to make a new lab "
                         "authority",
                         lab_ca_cert_missing_kind);
    }

    auto ca = create_lab_ca(lab_name);
    if (!ca) return ca;
    // An authority that could not be stored is not handed out; otherwise certificates could be
    // issued under a key that is gone after a restart.
    if (auto saved = save_lab_ca(*ca, directory, cert_path, key_path, hooks); !saved) return fail(saved.error());
    return ca;
}

}  // namespace detail

// Runs with empty hooks, so write_new_file calls nothing before the first byte.
kiv::Result<LabCa> load_or_create_lab_ca(const fs::path& directory, std::string_view lab_name) {
    return detail::load_or_create_lab_ca(directory, lab_name, {});
}

}  // namespace kiv::security
