#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "kiv/common/log.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/security_error.hpp"
#include "subprocess.hpp"
#include "utf8_cases.hpp"

namespace kiv::security {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names, modes, link targets and contents of everything in the folder.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir)) {
        struct stat info;
        lstat(entry.path().c_str(), &info);
        std::string what = std::to_string(info.st_mode) + ":";
        if (entry.is_symlink())
            what += "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            what += testing::read_file(entry.path());
        seen[entry.path().filename().string()] = what;
    }
    return seen;
}

mode_t mode_of(const fs::path& path) {
    struct stat info;
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(LabCaFiles, CreatesBothWithTheirModesFromTheFirstByte) {
    TempDir dir;
    const fs::path hub = dir / "data" / "hub";  // parents are made as well
    std::vector<std::pair<std::string, std::pair<mode_t, std::uintmax_t>>> seen_before_writing;
    detail::LabCaFileHooks hooks;
    hooks.before_first_byte = [&](const fs::path& path) {
        seen_before_writing.push_back({path.filename().string(), {mode_of(path), fs::file_size(path)}});
    };
    const mode_t old_umask = umask(0);
    const auto ca = detail::load_or_create_lab_ca(hub, "Room 4", hooks);
    umask(old_umask);
    ASSERT_TRUE(ca.has_value()) << ca.error().full_text();

    ASSERT_EQ(seen_before_writing.size(), 2u);
    EXPECT_EQ(seen_before_writing[0].first, "ca.key.tmp");
    EXPECT_EQ(seen_before_writing[0].second, (std::pair<mode_t, std::uintmax_t>{0600, 0}));
    EXPECT_EQ(seen_before_writing[1].first, "ca.crt.tmp");
    EXPECT_EQ(seen_before_writing[1].second.first, 0644u);
    EXPECT_EQ(mode_of(hub / "ca.key"), 0600u);
    EXPECT_EQ(mode_of(hub / "ca.crt"), 0644u);
    EXPECT_EQ(mode_of(hub), 0700u);
    EXPECT_FALSE(fs::exists(hub / "ca.key.tmp"));
    EXPECT_FALSE(fs::exists(hub / "ca.crt.tmp"));
    EXPECT_EQ(testing::read_file(hub / "ca.crt"), ca->cert_pem);
    EXPECT_TRUE(testing::read_file(hub / "ca.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));

    // The saved pair loads back as the same authority, at every opening,
    // and what it issues chains to the saved certificate.
    for (int opening = 0; opening < 2; ++opening) {
        const auto loaded = load_or_create_lab_ca(hub, "Another Name");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().full_text();
        EXPECT_EQ(cert_fingerprint(loaded->cert_der), cert_fingerprint(ca->cert_der));
        EXPECT_EQ(loaded->cert_pem, ca->cert_pem);
        EXPECT_EQ(loaded->issuer.key_id, ca->issuer.key_id);
        EXPECT_EQ(loaded->issuer.subject_der, ca->issuer.subject_der);
        const auto hub_certificate = issue_hub_certificate(*loaded);
        ASSERT_TRUE(hub_certificate.has_value());
        testing::write_file(dir / "hub.crt", hub_certificate->cert_pem);
        const auto verified = testing::run({"openssl", "verify", "-CAfile", (hub / "ca.crt").string(),
                                            "-purpose", "sslserver", (dir / "hub.crt").string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.output;
    }
}

TEST(LabCaFiles, RefusesWhatLooksWrongAndChangesNothing) {
    // A valid pair to cut up, and a key of another lab.
    TempDir source;
    ASSERT_TRUE(load_or_create_lab_ca(source.path(), "Lab A").has_value());
    TempDir other;
    ASSERT_TRUE(load_or_create_lab_ca(other.path(), "Lab B").has_value());
    const std::string cert = testing::read_file(source / "ca.crt");
    const std::string key = testing::read_file(source / "ca.key");
    const std::string other_key = testing::read_file(other / "ca.key");
    const std::string other_cert = testing::read_file(other / "ca.crt");

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange;
        std::string error;  // the full text after the folder's path is cut out
        const kiv::ErrorKind* kind;
    };
    const std::vector<Case> cases = {
        {"only ca.crt", [&](const fs::path& d) { testing::write_file(d / "ca.crt", cert); },
         "ca.crt exists but ca.key is missing; restore ca.key, or remove ca.crt to make a new lab authority",
         &lab_ca_key_missing_kind},
        {"only ca.key", [&](const fs::path& d) { testing::write_file(d / "ca.key", key); },
         "ca.key exists but ca.crt is missing; restore ca.crt, or remove ca.key to make a new lab authority",
         &lab_ca_cert_missing_kind},
        // Only a whole certificate of this key in "ca.crt.tmp" finishes an
        // interrupted first start (see the test below).
        {"ca.crt.tmp of another key",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.key", key);
             testing::write_file(d / "ca.crt.tmp", other_cert);
         },
         "ca.key exists but ca.crt is missing; restore ca.crt, or remove ca.key to make a new lab authority",
         &lab_ca_cert_missing_kind},
        {"ca.crt.tmp cut short",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.key", key);
             testing::write_file(d / "ca.crt.tmp", cert.substr(0, cert.size() / 2));
         },
         "ca.key exists but ca.crt is missing; restore ca.crt, or remove ca.key to make a new lab authority",
         &lab_ca_cert_missing_kind},
        {"ca.crt.tmp is a link to the right certificate",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.key", key);
             fs::create_symlink(source / "ca.crt", d / "ca.crt.tmp");
         },
         "ca.key exists but ca.crt is missing; restore ca.crt, or remove ca.key to make a new lab authority",
         &lab_ca_cert_missing_kind},
        {"key of another lab",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", cert);
             testing::write_file(d / "ca.key", other_key);
         },
         "ca.key does not belong to ca.crt", &custom_kind},
        {"ca.key is a folder",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", cert);
             fs::create_directory(d / "ca.key");
         },
         "could not read DIR/ca.key: file error: Is a directory", &file_kind},
        {"ca.key is a dangling link",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", cert);
             fs::create_symlink(d / "nowhere", d / "ca.key");
         },
         "could not read DIR/ca.key: file error: No such file or directory", &file_kind},
        {"ca.crt is not UTF-8",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", "\xff\xfe" + cert);
             testing::write_file(d / "ca.key", key);
         },
         "could not read DIR/ca.crt: file error: Invalid or incomplete multibyte or wide character", &file_kind},
        {"ca.key is not PEM",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", cert);
             testing::write_file(d / "ca.key", "garbage");
         },
         "certificate error: PEM error: private key: no items found", &certificate_kind},
        {"ca.key holds a certificate's bytes",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", cert);
             std::string fake = cert;
             fake.replace(fake.find("BEGIN CERTIFICATE"), 17, "BEGIN PRIVATE KEY");
             fake.replace(fake.find("END CERTIFICATE"), 15, "END PRIVATE KEY");
             testing::write_file(d / "ca.key", fake);
         },
         "certificate error: Could not parse key pair", &certificate_kind},
        {"ca.crt holds no certificate",
         [&](const fs::path& d) {
             testing::write_file(d / "ca.crt", key);
             testing::write_file(d / "ca.key", key);
         },
         "certificate: no items found", &custom_kind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.arrange(dir.path());
        const auto before = snapshot(dir.path());
        const auto opened = load_or_create_lab_ca(dir.path(), "Lab A");
        ASSERT_FALSE(opened.has_value());
        std::string text = opened.error().full_text();
        for (std::size_t at; (at = text.find(dir.path().string())) != std::string::npos;)
            text.replace(at, dir.path().string().size(), "DIR");
        EXPECT_EQ(text, c.error);
        EXPECT_TRUE(opened.error().has_kind(*c.kind));
        EXPECT_EQ(incomplete_lab_authority(opened.error()).has_value(),
                  c.kind == &lab_ca_key_missing_kind || c.kind == &lab_ca_cert_missing_kind);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    const auto half = load_or_create_lab_ca([&] {
        static TempDir d;
        testing::write_file(d / "ca.crt", cert);
        return d.path();
    }(), "x");
    ASSERT_FALSE(half.has_value());
    const auto names = incomplete_lab_authority(half.error());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->present, "ca.crt");
    EXPECT_EQ(names->missing, "ca.key");
}

// Either file with a sequence that is not UTF-8 is refused before it is parsed.
TEST(LabCaFiles, TheUtf8TableDecidesWhichFilesAreRead) {
    TempDir source;
    ASSERT_TRUE(load_or_create_lab_ca(source.path(), "Lab A").has_value());
    const std::string cert = testing::read_file(source / "ca.crt");
    const std::string key = testing::read_file(source / "ca.key");
    for (const auto& c : kiv::tables::utf8_cases()) {
        if (c.valid) continue;
        SCOPED_TRACE(c.what);
        for (const bool in_key : {false, true}) {
            TempDir dir;
            // After the PEM block, where a reader that skips the check would not care.
            testing::write_file(dir / "ca.crt", in_key ? cert : cert + c.text);
            testing::write_file(dir / "ca.key", in_key ? key + c.text : key);
            ::chmod((dir / "ca.key").c_str(), 0600);
            const auto opened = load_or_create_lab_ca(dir.path(), "Lab A");
            ASSERT_FALSE(opened.has_value());
            EXPECT_NE(opened.error().full_text().find(std::string(in_key ? "ca.key" : "ca.crt") +
                                                      ": file error: Invalid or incomplete multibyte"),
                      std::string::npos)
                << opened.error().full_text();
        }
    }
}

// What the opening writes to the log (standard output) meanwhile.
template <class F>
std::string logged_while(const fs::path& file, F run) {
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::close(out);
    run();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return testing::read_file(file);
}

// ca.key must be this user's own regular file; a key others may read opens
// with one warning.
TEST(LabCaFiles, TheKeyFileModeAndOwnerTable) {
    TempDir source;
    ASSERT_TRUE(load_or_create_lab_ca(source.path(), "Lab A").has_value());
    const std::string cert = testing::read_file(source / "ca.crt");
    const std::string key = testing::read_file(source / "ca.key");
    constexpr std::string_view warning =
        "WARN kiv_security: ca.key can be read by other users of this computer; only its owner should (chmod 600)";
    const struct {
        const char* what;
        mode_t mode;
        bool link = false;
        uid_t owner = 0;  // 0: the test's own user
        std::string refusal = "";  // empty: it opens
        bool warned = false;
    } cases[] = {
        {"owner only", 0600},
        {"owner read only", 0400},
        {"group may read", 0640, false, 0, "", true},
        {"everyone may read", 0644, false, 0, "", true},
        {"others may read", 0604, false, 0, "", true},
        {"group may write but not read", 0620},
        {"a link to the key", 0600, true, 0,
         "ca.key must be a regular file owned by the user the hub runs as (uid " + std::to_string(::geteuid()) +
             "); it is a symbolic link"},
        {"another user's key", 0600, false, 12345,
         "ca.key must be a regular file owned by the user the hub runs as (uid " + std::to_string(::geteuid()) +
             "); it is owned by uid 12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a file away
        TempDir dir;
        TempDir elsewhere;
        testing::write_file(dir / "ca.crt", cert);
        const fs::path key_file = c.link ? elsewhere / "ca.key" : dir / "ca.key";
        testing::write_file(key_file, key);
        ASSERT_EQ(::chmod(key_file.c_str(), c.mode), 0);
        if (c.link) fs::create_symlink(key_file, dir / "ca.key");
        if (c.owner != 0) {
            ASSERT_EQ(::chown(key_file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        const auto before = snapshot(dir.path());
        kiv::Result<LabCa> opened = kiv::fail("not run");
        const auto log = logged_while(elsewhere / "log", [&] { opened = load_or_create_lab_ca(dir.path(), "Lab A"); });
        if (c.refusal.empty()) {
            ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().full_text(), "could not read " + (dir / "ca.key").string() + ": " + c.refusal);
        }
        std::size_t warnings = 0;
        for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
        EXPECT_EQ(warnings, c.warned ? 1u : 0u) << log;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(LabCaFiles, FinishesTheCertificateRenameOfAnInterruptedFirstStart) {
    // A first start killed between its two renames leaves the key in place
    // and the finished certificate still in "ca.crt.tmp".
    TempDir source;
    const auto made = load_or_create_lab_ca(source.path(), "Lab A");
    ASSERT_TRUE(made.has_value());
    const std::string cert = testing::read_file(source / "ca.crt");
    const std::string key = testing::read_file(source / "ca.key");

    struct Case {
        std::string name;
        bool stale_key_tmp;  // a left-over "ca.key.tmp" stays untouched as well
    };
    for (const Case& c : {Case{"only ca.key and a stale ca.crt.tmp", false},
                          Case{"and a ca.key.tmp beside them", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_file(dir / "ca.key", key);
        testing::write_file(dir / "ca.crt.tmp", cert);
        if (c.stale_key_tmp) testing::write_file(dir / "ca.key.tmp", "half a key");
        const auto opened = load_or_create_lab_ca(dir.path(), "Lab B");
        ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
        EXPECT_EQ(cert_fingerprint(opened->cert_der), cert_fingerprint(made->cert_der));
        EXPECT_EQ(testing::read_file(dir / "ca.crt"), cert);
        EXPECT_EQ(testing::read_file(dir / "ca.key"), key);
        EXPECT_FALSE(fs::exists(dir / "ca.crt.tmp"));
        EXPECT_EQ(fs::exists(dir / "ca.key.tmp"), c.stale_key_tmp);
        // The next opening simply loads the pair.
        const auto again = load_or_create_lab_ca(dir.path(), "Lab C");
        ASSERT_TRUE(again.has_value()) << again.error().full_text();
        EXPECT_EQ(again->cert_pem, opened->cert_pem);
    }
}

TEST(LabCaFiles, StaleTemporaryFilesAndLinksAreReplacedNotFollowed) {
    TempDir dir;
    TempDir outside;
    testing::write_file(outside / "victim", "precious");
    const mode_t victim_mode_before = mode_of(outside / "victim");
    testing::write_file(dir / "ca.crt.tmp", "left over from a crash");
    fs::create_symlink(outside / "victim", dir / "ca.key.tmp");

    const auto ca = load_or_create_lab_ca(dir.path(), "Lab C");
    ASSERT_TRUE(ca.has_value()) << ca.error().full_text();
    EXPECT_EQ(testing::read_file(outside / "victim"), "precious");
    EXPECT_EQ(mode_of(outside / "victim"), victim_mode_before);
    EXPECT_FALSE(fs::exists(dir / "ca.key.tmp"));
    EXPECT_FALSE(fs::is_symlink(dir / "ca.key.tmp"));
    EXPECT_FALSE(fs::exists(dir / "ca.crt.tmp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "ca.key"));
    EXPECT_EQ(testing::read_file(dir / "ca.crt"), ca->cert_pem);
}

}  // namespace
}  // namespace kiv::security
