/*
 * Scans the updates folder for signed manifests and holds the best one as the hub's current offer.
 * A manifest is a candidate only after its signature, its fields and its package's size and
 * checksum have passed, and the highest version wins. find_signed_update takes a scan number
 * before it reads the folder and stores the result under that number, so of overlapping scans the
 * one started last prevails. Readers get a shared pointer to a const offer, which stays usable
 * after a later scan replaces it.
 */
#include "kiv/hub/agents/updates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <utility>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/agents/update_manifest.hpp"
#include "kiv/hub/agents/versions.hpp"
#include "kiv/security/base64.hpp"

namespace kiv::hub {

namespace fs = std::filesystem;

namespace {

const log::Logger& hub_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

const log::Logger& updates_log() {
    static const log::Logger logger{"kiv_hub::updates"};
    return logger;
}

// The signature of a.manifest.json is read from a.manifest.json.sig, which does not end in this
// suffix and so is not taken for a manifest itself.
constexpr std::string_view manifest_suffix = ".manifest.json";

// Owns one descriptor. A move leaves -1 behind, so the moved-from object closes nothing, and
// declaring the moves rules out copies, which would close the descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Relies on make_valid_utf8 returning valid text unchanged and altering anything else.
bool is_valid_utf8(std::string_view text) { return make_valid_utf8(text) == text; }

// A regular file opened for reading. Non-blocking, so that a FIFO under the
// name cannot stall the scan; anything but a regular file counts as absent.
// extra_flags: O_NOFOLLOW for the package, which downloads open the same way.
std::optional<Fd> open_regular(const fs::path& path, struct stat& info, int extra_flags = 0) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags));
    if (fd.get() < 0) return std::nullopt;
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced in between.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return fd;
}

// A manifest or signature file: a regular file of at most 1 MiB whose text
// is UTF-8.
std::optional<std::string> read_small_text(const fs::path& path) {
    struct stat info {};
    auto fd = open_regular(path, info);
    if (!fd || info.st_size > static_cast<off_t>(max_manifest_file_bytes)) return std::nullopt;
    std::string text;
    char piece[16384];
    for (;;) {
        const auto got = ::read(fd->get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(piece, static_cast<std::size_t>(got));
        if (text.size() > max_manifest_file_bytes) return std::nullopt;  // it grew meanwhile
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// One descriptor serves both the file type check and the hashing. A package name that is a symlink
// fails to open and counts as missing.
bool package_matches(const fs::path& path, const Manifest& manifest) {
    struct stat info {};
    auto fd = open_regular(path, info, O_NOFOLLOW);
    return fd && check_package(manifest, fd->get()).has_value();
}

// The manifest names in ascending byte order, so that the first of equal
// versions is the same on every machine.
std::vector<std::string> manifest_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing or unreadable folder gives no names; an error later in the walk keeps the names
    // found so far.
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        if (!is_valid_utf8(name) || !name.ends_with(manifest_suffix)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void refused(std::string_view why, const std::string& file) {
    updates_log().warn("update not offered: " + std::string(why), {{"file", make_valid_utf8(file)}});
}

// Only decides whether an offer is logged as new. The manifest text, signature and package path
// are left out, so a manifest signed again with the same fields replaces the old one without a log
// line.
bool same_manifest(const SignedUpdate& a, const SignedUpdate& b) {
    return a.name == b.name && a.version == b.version && a.arch == b.arch && a.file == b.file && a.size == b.size &&
           a.sha256 == b.sha256;
}

}  // namespace

std::string_view release_update_key() { return KIV_UPDATE_RELEASE_KEY; }

// The release key has to stay first, because scan_updates_folder sets `talvek` by checking the
// first key alone.
std::vector<std::string> trusted_update_keys(const Hub& hub) {
    std::vector<std::string> keys{std::string(release_update_key())};
    keys.insert(keys.end(), hub.config.update_keys.begin(), hub.config.update_keys.end());
    return keys;
}

// Returns null when no manifest passes. A manifest that fails is logged and skipped, so it does
// not stop the others, and a package is hashed only after its manifest's signature and fields have
// passed.
std::shared_ptr<const SignedUpdate> scan_updates_folder(const fs::path& folder, const std::vector<std::string>& keys) {
    std::shared_ptr<SignedUpdate> kept;
    std::string kept_name;
    // Every acceptable manifest, for the warning about other architectures
    // of the version that wins.
    struct Acceptable {
        std::string name, version, arch;
    };
    std::vector<Acceptable> acceptable;
    for (const auto& name : manifest_names(folder)) {
        const auto manifest_path = folder / name;
        auto text = read_small_text(manifest_path);
        // += extends the file name, where / would add a path component; it works on a copy, so
        // manifest_path stays as it is.
        auto signature = text ? read_small_text(fs::path(manifest_path) += ".sig") : std::nullopt;
        if (!text || !signature) {
            refused("manifest or signature unreadable", name);
            continue;
        }
        auto manifest = verify_manifest(*text, *signature, keys);
        if (!manifest) {
            refused(manifest.error().text(), name);
            continue;
        }
        if (!package_matches(folder / manifest->file, *manifest)) {
            refused("package missing or not the signed one", name);
            continue;
        }
        acceptable.push_back({name, manifest->version, manifest->arch});
        // Strictly greater, so the first name in byte order keeps its place: if a.manifest.json
        // and b.manifest.json both carry 1.2.0-1, a stays. The skipped one is already in
        // `acceptable`, so the loop below can still warn about it.
        if (kept && compare_versions(manifest->version, kept->version) != std::strong_ordering::greater) continue;
        auto update = std::make_shared<SignedUpdate>();
        update->name = manifest->name;
        update->version = manifest->version;
        update->arch = manifest->arch;
        update->file = manifest->file;
        update->size = manifest->size;
        update->sha256 = manifest->sha256;
        // The text is kept exactly as read, since the signature holds for these bytes and not for
        // the fields written out again.
        update->manifest = std::move(*text);
        update->signature = std::string(security::trim_ascii_space(*signature));
        update->package = folder / manifest->file;
        // Checked a second time because verify_manifest does not say which key matched. The test
        // for empty keys comes first, as first(1) on an empty span is undefined.
        update->talvek = !keys.empty() &&
                         verify_manifest(update->manifest, update->signature, std::span(keys).first(1)).has_value();
        kept = std::move(update);
        kept_name = name;
    }
    // The winner is known only after the whole loop. If 1.2.0-1 for amd64 was kept, an arm64
    // manifest of 1.2.0-1 is warned about here, but not one of 1.1.0-1 or a second amd64 one.
    if (kept) {
        for (const auto& other : acceptable) {
            if (other.name != kept_name && other.arch != kept->arch &&
                compare_versions(other.version, kept->version) == std::strong_ordering::equal) {
                refused("another architecture of this version is already on offer", other.name);
            }
        }
    }
    return kept;
}

std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub) { return find_signed_update(hub, trusted_update_keys(hub)); }

// The number must be taken before the folder is read: a scan that began earlier may have seen
// older contents and has to lose to a later one, whichever finishes first. Without a folder the
// result is null, and storing it clears the offer.
std::shared_ptr<const SignedUpdate> find_signed_update(Hub& hub, const std::vector<std::string>& keys) {
    const auto scan = begin_update_scan(hub);
    const auto& folder = update_folder(hub).updates_dir;
    auto found = folder ? scan_updates_folder(*folder, keys) : nullptr;
    return store_scanned_update(hub, scan, std::move(found));
}

// fetch_add returns the count before the addition: from 4, this scan becomes number 5, and
// concurrent scans get different numbers.
std::uint64_t begin_update_scan(Hub& hub) { return update_folder(hub).update_scans.fetch_add(1) + 1; }

// Returns the offer held afterwards, which need not be `found`: if scan 6 has stored its result
// before scan 5 arrives, 5 is dropped and its caller gets the offer of 6. A null `found` from the
// latest scan is stored as well and withdraws the offer.
std::shared_ptr<const SignedUpdate> store_scanned_update(Hub& hub, std::uint64_t scan,
                                                         std::shared_ptr<const SignedUpdate> found) {
    return update_folder(hub).update.write([&](HeldUpdate& held) {
        if (held.stored_scan > scan) return held.offer;  // a later scan already stored its result
        held.stored_scan = scan;
        if (found && (!held.offer || !same_manifest(*held.offer, *found))) {
            updates_log().info("student-PC update on offer", {{"version", found->version}});
        }
        held.offer = std::move(found);
        return held.offer;
    });
}

namespace {

// Not a coroutine, so the closure is no temporary of a co_await (the GCC 12
// note at ConsoleRecord::reply).
boost::asio::awaitable<std::shared_ptr<const SignedUpdate>> scan_on_pool(Hub& hub) {
    // The closure refers to the hub without owning it, so the hub must outlive the job.
    return run_blocking(*hub.blocking, "update scan", [&hub] { return find_signed_update(hub); });
}

}  // namespace

// Reads and hashes on the blocking pool, so the calling coroutine's executor stays free during a
// long scan.
boost::asio::awaitable<std::shared_ptr<const SignedUpdate>> scan_signed_update(Hub& hub) {
    // Without a folder there is nothing to read, so no trip to the pool.
    if (!update_folder(hub).updates_dir) co_return find_signed_update(hub);
    co_return co_await scan_on_pool(hub);
}

// Touches no file: a package deleted since the last scan is still reported here until the next
// one.
std::shared_ptr<const SignedUpdate> held_update(Hub& hub) {
    return update_folder(hub).update.read([](const HeldUpdate& held) { return held.offer; });
}

// A configured updates_dir wins; otherwise a data_dir of /d gives /d/updates. With neither set the
// path stays empty and scans find nothing.
UpdateFolder& update_folder(Hub& hub) {
    return hub.update_folder.get([&hub] {
        auto made = std::make_shared<UpdateFolder>();
        if (hub.config.updates_dir) {
            made->updates_dir = hub.config.updates_dir;
        } else if (hub.config.data_dir) {
            made->updates_dir = *hub.config.data_dir / "updates";
        }
        return made;
    });
}

// Scans on the calling thread, so it returns only after the packages of correctly signed manifests
// have been hashed. A folder that cannot be created is logged, and the scan is tried all the same.
void open_updates(Hub& hub) {
    const auto& folder = update_folder(hub).updates_dir;
    if (folder) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) hub_log().warn("updates folder not usable", {{"path", folder->string()}, {"error", ec.message()}});
    }
    // The scan stores its own result; the copy is not needed here.
    (void)find_signed_update(hub);
}

}  // namespace kiv::hub
