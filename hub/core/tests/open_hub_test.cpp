/*
 * Opens hubs on prepared folders and checks what the start leaves behind in the Hub, on disk and
 * in the log. Most tests first put files or database rows into a temporary folder, then open the
 * hub on it and compare. open_hub by itself is enough for the authority files and the in-memory
 * case. Tests that look at the class, the update offer or the pairing window go through
 * open_logged, which uses open_lab_hub and so runs the areas' start steps too. A folder is opened
 * by one owner at a time: earlier hubs and seeding stores are closed first.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/serve/open_lab_hub.hpp"
#include "kiv/security/fingerprint.hpp"
#include "test_support.hpp"
#include "update_fixture.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStdout;
using testing::TempDir;

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a comparison
// with 0600 is exact. If stat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without a folder the config describes a hub that lives in memory.
HubConfig config_in(const std::optional<fs::path>& dir, std::shared_ptr<Clock> clock = system_clock()) {
    HubConfig c;
    c.data_dir = dir;
    c.clock = std::move(clock);
    return c;
}

// The server certificate the PC listener presents, as PEM.
std::string server_cert_pem(const Hub& hub) {
    // The get0 call lends the certificate, which stays owned by the TLS context and is not freed
    // here.
    X509* cert = SSL_CTX_get0_certificate(hub.agent_tls->native_handle());
    EXPECT_NE(cert, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into the string before
    // BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

// When opening failed, hub is null and the log ends with the error text, so a test can search one
// string for either kind of message.
struct Opened {
    std::shared_ptr<Hub> hub;
    std::string log;
};

// Opened as the served hub is: open_hub and the areas' start steps.
Opened open_logged(HubConfig config) {
    kiv::log::init_logging(kiv::log::parse_filter("debug"));
    // Capturing starts before the hub is opened, so that the lines logged during the start are
    // included.
    CapturedStdout out;
    auto hub = open_lab_hub(std::move(config));
    Opened r{hub ? *hub : nullptr, out.text()};
    if (!hub) r.log += "open failed: " + hub.error().full_text();
    return r;
}

// The second start must keep the lab authority, or paired PCs would no longer recognise the hub,
// but it gets a new server certificate and clears away old shares.
TEST(OpenHub, FirstAndSecondStartOnAFolder) {
    TempDir dir;
    const auto data = dir.path() / "hub";
    auto first = open_logged(config_in(data));
    ASSERT_TRUE(first.hub) << first.log;
    // Checked while the hub is open, because SQLite normally removes the -wal and -shm files when
    // the last connection closes.
    for (const char* name : {"hub.db", "hub.db-wal", "hub.db-shm", "ca.key"}) EXPECT_EQ(mode_of(data / name), 0600u) << name;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_TRUE(fs::is_directory(data / "updates"));
    EXPECT_FALSE(fs::exists(data / "shares"));
    const auto fingerprint = security::cert_fingerprint(first.hub->ca.cert_der);
    EXPECT_NE(first.log.find("INFO kiv_hub: lab CA ready ca=" + fingerprint), std::string::npos) << first.log;
    // The line about loaded PCs is left out when the database has none.
    EXPECT_EQ(first.log.find("loaded PCs"), std::string::npos);
    EXPECT_EQ(first.hub->lab_name.copy(), "Computer Lab 1");
    EXPECT_EQ(first.hub->room.copy(), default_room());
    EXPECT_EQ(first.hub->connection_counter.load(), 1u);
    EXPECT_EQ(first.hub->console_slots->size(), 0u);
    const auto first_cert = server_cert_pem(*first.hub);
    // The first hub must let go of the folder before the second one opens it.
    first.hub.reset();

    // Plants a nested folder with a file in it, so that clearing has to remove a whole tree and
    // not just an empty directory.
    fs::create_directories(data / "shares" / "old");
    std::ofstream(data / "shares" / "old" / "left.bin") << "left from an earlier run";
    auto second = open_logged(config_in(data));
    ASSERT_TRUE(second.hub) << second.log;
    EXPECT_EQ(security::cert_fingerprint(second.hub->ca.cert_der), fingerprint);
    // The fingerprint above shows that the authority is the same, while the certificate it signs
    // for the PC listener is made anew at each start.
    EXPECT_NE(server_cert_pem(*second.hub), first_cert);
    EXPECT_FALSE(fs::exists(data / "shares"));
    // The path is set although the folder has been removed.
    EXPECT_EQ(second.hub->shares_dir, data / "shares");
}

// Watches the folder while the hub makes its authority. The expected story is "create ca.key.tmp",
// further events on that temporary file, and last "moved in ca.key". A start that is cut short can
// then leave a partial temporary file, but not a partial ca.key.
TEST(OpenHub, NewKeyAppearsOnlyWhenComplete) {
    TempDir dir;
    // The kernel queues the events while open_hub runs, and they are read afterwards. Non-blocking
    // mode makes the read fail once the queue is empty instead of waiting for more.
    const int fd = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The watch has to exist before the hub is opened. Moves out of a name are not asked for, so a
    // rename shows up once, under its new name.
    ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE), 0);
    auto hub = open_hub(config_in(dir.path()));
    ASSERT_TRUE(hub) << hub.error().full_text();
    std::vector<std::string> key_events;
    // The bytes are read in place as inotify_event structs, so the buffer needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // A read returns whole events, so this loop does not meet one that is cut off at the end
        // of the buffer.
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // A length of 0 means an event on the watched folder itself, which carries no name.
            const std::string name = e->len ? e->name : "";
            if (name.starts_with("ca.key")) {
                std::string what = (e->mask & IN_CREATE) ? "create" : (e->mask & IN_MOVED_TO) ? "moved in"
                                   : (e->mask & IN_ATTRIB) ? "attrib" : "closed";
                key_events.push_back(what + " " + name);
            }
            // Events vary in size: len counts the name together with its padding, so this lands on
            // the start of the next one.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fd);
    // "ca.key" is never created or written under its own name: it is moved
    // into place once complete.
    ASSERT_FALSE(key_events.empty());
    EXPECT_EQ(key_events.front(), "create ca.key.tmp");
    // Nothing but the temporary file's own events comes between.
    EXPECT_EQ(key_events.back(), "moved in ca.key") << ::testing::PrintToString(key_events);
    // Covers the events before the last one. Writing i + 1 < size avoids subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 1 < key_events.size(); ++i) EXPECT_TRUE(key_events[i].ends_with("ca.key.tmp")) << key_events[i];
    EXPECT_EQ(mode_of(dir.path() / "ca.key"), 0600u);
}

// Even without a data folder a hub needs somewhere to put shares, so it makes a private folder
// under the temporary directory. TMPDIR is pointed at an empty folder here, so anything else that
// was written would be found.
TEST(OpenHub, InMemoryHubWritesNoDataFolder) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto a = open_hub(config_in(std::nullopt));
    auto b = open_hub(config_in(std::nullopt));
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(a && b);
    // Both hubs belong to one process, so the process id in the name is not enough to tell their
    // folders apart; what follows it must differ.
    EXPECT_NE((*a)->shares_dir, (*b)->shares_dir);
    for (const auto& hub : {*a, *b}) {
        EXPECT_EQ(hub->shares_dir.parent_path(), tmp.path());
        EXPECT_TRUE(hub->shares_dir.filename().string().starts_with("kiv-hub-shares-" + std::to_string(::getpid()) + "-"));
        EXPECT_EQ(mode_of(hub->shares_dir), 0700u);
        EXPECT_FALSE(update_folder(*hub).updates_dir.has_value());
        open_updates(*hub);  // the served hub's start step makes no folder either
    }
    // Only the two shares folders were made: no database, no authority files.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        ++entries;
        EXPECT_TRUE(e.is_directory());
        EXPECT_TRUE(fs::is_empty(e.path()));
    }
    // One shares folder for each of the two hubs, and nothing besides.
    EXPECT_EQ(entries, 2u);
}

// Covers the combinations of ca.crt, ca.key and their temporary files that a start can meet. The
// hub makes a new authority only when neither real file is there. A lone or mismatched file is
// refused, because replacing it would cut off the PCs that are already paired.
TEST(OpenHub, LabAuthorityCases) {
    // An authority on disk to copy pieces from.
    TempDir source;
    {
        // The hub is closed at the end of the block, before its files are read.
        auto made = open_hub(config_in(source.path()));
        ASSERT_TRUE(made);
    }
    // A second, independent authority. Its files are valid in themselves but do not match those of
    // the first.
    TempDir other;
    {
        auto made = open_hub(config_in(other.path()));
        ASSERT_TRUE(made);
    }
    const std::string crt = read_file(source.path() / "ca.crt");
    const std::string key = read_file(source.path() / "ca.key");
    const std::string foreign_key = read_file(other.path() / "ca.key");
    const std::string foreign_crt = read_file(other.path() / "ca.crt");
    // The fingerprint tells later whether an opened hub loaded this authority or made another.
    const std::string source_fp = security::cert_fingerprint(*security::load_certificate_pem(crt));

    struct Case {
        std::string name;
        // No value means that the file is absent, which is different from a file with unusable
        // content.
        std::optional<std::string> crt, key;
        bool leftover_tmp;
        std::string error;  // empty: opens
        // Looked at only for the cases that open.
        bool same_authority;
        std::optional<std::string> crt_tmp = std::nullopt;  // what a first start killed between its renames left
    };
    // A lone ca.key is accepted in one case: when ca.crt.tmp holds the complete certificate that
    // belongs to it, so that just the rename was left to do. The same file from another authority
    // is refused, and so is a shortened one. Cutting 40 characters removes the 26-character END
    // line, newline included, and some of the encoded data before it.
    const std::vector<Case> cases{
        {"neither file: a new authority", std::nullopt, std::nullopt, false, "", false},
        {"both files: loaded", crt, key, false, "", true},
        {"only ca.crt", crt, std::nullopt, false,
         "the lab authority is incomplete: ca.crt exists but ca.key does not; restore ca.key from a backup, or move "
         "ca.crt away to start a new lab (every PC must then pair again)",
         false},
        {"only ca.key", std::nullopt, key, false,
         "the lab authority is incomplete: ca.key exists but ca.crt does not; restore ca.crt from a backup, or move "
         "ca.key away to start a new lab (every PC must then pair again)",
         false},
        {"mismatched key", crt, foreign_key, false, "certificate error: ca.key does not belong to ca.crt", false},
        {"leftover ca.key.tmp from a crash", std::nullopt, std::nullopt, true, "", false},
        {"unusable PEM", std::string("not pem"), key, false, "certificate", false},
        {"only ca.key and a stale ca.crt.tmp: the rename is finished", std::nullopt, key, false, "", true, crt},
        {"ca.crt.tmp of another key", std::nullopt, key, false,
         "the lab authority is incomplete: ca.key exists but ca.crt does not; restore ca.crt from a backup, or move "
         "ca.key away to start a new lab (every PC must then pair again)", false, foreign_crt},
        {"ca.crt.tmp cut short", std::nullopt, key, false,
         "the lab authority is incomplete: ca.key exists but ca.crt does not; restore ca.crt from a backup, or move "
         "ca.key away to start a new lab (every PC must then pair again)", false, crt.substr(0, crt.size() - 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.crt) std::ofstream(dir.path() / "ca.crt") << *c.crt;
        if (c.key) std::ofstream(dir.path() / "ca.key") << *c.key;
        if (c.leftover_tmp) std::ofstream(dir.path() / "ca.key.tmp") << "half a key";
        if (c.crt_tmp) std::ofstream(dir.path() / "ca.crt.tmp") << *c.crt_tmp;
        auto hub = open_hub(config_in(dir.path()));
        if (c.error.empty()) {
            ASSERT_TRUE(hub) << hub.error().full_text();
            // Compares two truth values, so a case marked false fails if the old authority turns
            // up, just as a case marked true fails if it does not.
            EXPECT_EQ(security::cert_fingerprint((*hub)->ca.cert_der) == source_fp, c.same_authority);
            // The mode is checked only where the hub made the key itself. A key written by the
            // test has whatever mode the umask gave it.
            if (!c.key) {
                EXPECT_EQ(mode_of(dir.path() / "ca.key"), 0600u);
            }
            // An opened hub leaves no temporary file behind, whether it was stale from the start
            // or has been renamed into place.
            EXPECT_FALSE(fs::exists(dir.path() / "ca.key.tmp"));
            EXPECT_FALSE(fs::exists(dir.path() / "ca.crt.tmp"));
            if (c.key) EXPECT_EQ(read_file(dir.path() / "ca.key"), *c.key);
            // Finishing the rename must keep the bytes of the temporary file, not write a new
            // certificate.
            if (c.crt_tmp) EXPECT_EQ(read_file(dir.path() / "ca.crt"), *c.crt_tmp);
        } else {
            ASSERT_FALSE(hub);
            // Searches for a part of the message, since the unusable PEM case gives just the word
            // that its error must contain.
            EXPECT_NE(hub.error().full_text().find(c.error), std::string::npos) << hub.error().full_text();
            // Nothing was replaced.
            EXPECT_EQ(fs::exists(dir.path() / "ca.crt"), c.crt.has_value());
            EXPECT_EQ(fs::exists(dir.path() / "ca.key"), c.key.has_value());
            if (c.crt) EXPECT_EQ(read_file(dir.path() / "ca.crt"), *c.crt);
            if (c.key) EXPECT_EQ(read_file(dir.path() / "ca.key"), *c.key);
            // A refused start leaves the temporary certificate as it was too, so it is still there
            // for someone who restores the other file.
            if (c.crt_tmp) EXPECT_EQ(read_file(dir.path() / "ca.crt.tmp"), *c.crt_tmp);
        }
    }
}

// Writes rows into a data folder's database before the hub opens it.
void seed(const fs::path& dir, const std::vector<std::string>& statements) {
    // Opening the store through the hub's own function gives the statements the tables they insert
    // into.
    auto store = open_hub_store(dir);
    ASSERT_TRUE(store);
    // Declared after the store, so the lock is released first, and both are gone before the hub
    // opens the same folder.
    auto lock = (*store)->lock();
    for (const auto& sql : statements) ASSERT_TRUE(lock->exec(sql)) << sql;
}

// Each case seeds a fresh folder with rows, opens the hub at one fixed time and inspects the
// result. Damaged settings and hardware fall back quietly, while a wrong column type in a device
// row stops the opening.
TEST(OpenHub, SavedStateAndPcsAreLoaded) {
    const std::uint64_t now = 1'800'000'000'000;
    auto clock = std::make_shared<ManualClock>(now);
    // check is called only for cases that open; the others pass nullptr.
    struct Case {
        std::string name;
        std::vector<std::string> rows;
        bool opens;
        std::function<void(Hub&, const std::string& log)> check;
    };
    // Builds the row for a running class that began at the given time. The text goes straight into
    // the SQL between single quotes, so the names used must not contain one.
    auto klass = [](std::uint64_t since) {
        return "INSERT INTO settings VALUES ('class', '" +
               write_class(ClassState{{"Maths", "Ada", since}, "Ada (admin)"}) + "')";
    };
    // Two limits are tested on both sides. A class may run for 14,400,000 ms, which is 4 x 60 x 60
    // x 1000, and is ended on reaching exactly that age. Audit entries are kept for 90 days of
    // 86,400,000 ms each: one exactly that old stays, and one a millisecond older goes.
    const std::vector<Case> cases{
        {"no settings: defaults", {}, true,
         [](Hub& h, const std::string&) {
             EXPECT_EQ(h.lab_name.copy(), "Computer Lab 1");
             EXPECT_EQ(h.room.copy(), default_room());
             EXPECT_TRUE(h.locks.copy().empty());
             EXPECT_TRUE(h.web.copy().empty());
             EXPECT_FALSE(classroom_state(h).running_class.copy());
         }},
        {"stored values",
         {"INSERT INTO settings VALUES ('lab_name', ''), ('room', '[2,2,[[\"pc-1\",[0,1]]]]'), "
          "('locks', '{\"pc-1\":\"Eyes up\"}'), ('web', '{\"pc-1\":{}}')"},
         true,
         [](Hub& h, const std::string&) {
             // A stored empty name is a value of its own and is not replaced by the default.
             EXPECT_EQ(h.lab_name.copy(), "");
             // The stored array gives the room's size, 2 by 2, and then its placements: pc-1 at
             // seat 0, 1.
             EXPECT_EQ(h.room.copy(), (protocol::Room{2, 2, {protocol::Placement{"pc-1", protocol::Seat{0, 1}}}}));
             // A stored lock that is a plain text becomes the message, with the second field
             // false.
             EXPECT_EQ(h.locks.copy().at("pc-1"), (LockWanted{"Eyes up", false}));
             EXPECT_EQ(h.web.copy().at("pc-1"), WebWanted{});
         }},
        {"damaged room gives the default silently", {"INSERT INTO settings VALUES ('room', '{not json')"}, true,
         [](Hub& h, const std::string& log) {
             // The start goes on with the default room and logs no warning.
             EXPECT_EQ(h.room.copy(), default_room());
             EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
         }},
        {"class one ms short of 4 hours is restored", {klass(now - 14'400'000 + 1)}, true,
         [](Hub& h, const std::string&) {
             // The age is 14,399,999 ms, one short of the limit.
             const auto running = classroom_state(h).running_class.copy();
             ASSERT_TRUE(running);
             EXPECT_EQ(running->view.name, "Maths");
             // The watching state keeps a flag of its own for a running class, and restoring the
             // class must set it too.
             EXPECT_TRUE(classroom_state(h).watching.copy().class_running);
         }},
        {"class started in the future counts as age 0", {klass(now + 5000)}, true,
         [](Hub& h, const std::string&) { EXPECT_TRUE(classroom_state(h).running_class.copy()); }},
        {"class of exactly 4 hours is ended", {klass(now - 14'400'000)}, true,
         [](Hub& h, const std::string& log) {
             EXPECT_FALSE(classroom_state(h).running_class.copy());
             EXPECT_FALSE(classroom_state(h).watching.copy().class_running);
             // The setting is emptied, not deleted, so the next start finds no class to end again.
             EXPECT_EQ(*read_setting(*h.store, "class"), std::optional<std::string>(""));
             auto entries = read_audit(*h.store, std::nullopt, std::nullopt, 10, 0);
             ASSERT_TRUE(entries);
             ASSERT_EQ(entries->size(), 1u);
             EXPECT_EQ((*entries)[0].actor, "Talvek Kiv");
             EXPECT_EQ((*entries)[0].action, "end_class");
             // The entry names the lab as its target, here under the default lab name.
             EXPECT_EQ((*entries)[0].targets, "Computer Lab 1");
             EXPECT_EQ((*entries)[0].detail, std::optional<std::string>("Maths \u00b7 ended by itself after 4 hours"));
             EXPECT_NE(log.find("INFO kiv_hub: ended by itself after 4 hours class=Maths"), std::string::npos) << log;
         }},
        {"PCs load offline, hardware garbage is dropped",
         {"INSERT INTO devices VALUES ('pc-2', 'beta', 'Linux', '0.1', NULL, 1, 20, "
          "'{\"maker\":\"Dell\",\"model\":\"M\"}x', 'Front desk')",
          "INSERT INTO devices VALUES ('pc-1', 'alpha', 'Windows', '0.1', 'aa:bb', 1, 10, "
          "' {\"maker\":\"Dell\",\"model\":\"M\",\"serial\":null} ', NULL)"},
         true,
         [](Hub& h, const std::string& log) {
             // Copies the whole map out, so the references taken below point into the test's own
             // copy and stay valid after the lock is released.
             const auto devices = h.devices.read([](const DeviceMap& map) { return map; });
             ASSERT_EQ(devices.size(), 2u);
             const auto& one = devices.at("pc-1").view;
             EXPECT_EQ(one.presence, protocol::Presence::offline);
             EXPECT_EQ(one.last_seen, 10u);
             // Blanks around the JSON are accepted, and a null serial becomes a missing value.
             EXPECT_EQ(one.hardware, (protocol::Hardware{"Dell", "M", std::nullopt}));
             EXPECT_FALSE(devices.at("pc-1").link);
             EXPECT_EQ(devices.at("pc-1").mac, std::optional<std::string>("aa:bb"));
             EXPECT_EQ(devices.at("pc-2").mac, std::nullopt);
             EXPECT_EQ(one.hostname, "alpha");
             const auto& two = devices.at("pc-2").view;
             // The single x after the closing brace makes the whole text invalid. The hardware is
             // dropped as a whole, but the PC itself is still loaded.
             EXPECT_EQ(two.hardware, std::nullopt);
             EXPECT_EQ(two.name, std::optional<std::string>("Front desk"));
             EXPECT_EQ(two.hostname, "beta");
             EXPECT_NE(log.find("INFO kiv_hub: loaded PCs from the database known=2"), std::string::npos) << log;
         }},
        {"a null id fails the opening", {"INSERT INTO devices VALUES (NULL, 'h', 'o', 'v', NULL, 1, 2, NULL, NULL)"},
         false, nullptr},
        {"a text last_seen fails the opening",
         {"INSERT INTO devices VALUES ('pc', 'h', 'o', 'v', NULL, 1, 'yesterday', NULL, NULL)"}, false, nullptr},
        {"audit pruned at the cutoff",
         {"INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash) VALUES "
          "(" + std::to_string(now - 90ULL * 86'400'000 - 1) + ", 'a', 'old', 't', 0, 0, NULL, 'genesis', 'h1'), "
          "(" + std::to_string(now - 90ULL * 86'400'000) + ", 'a', 'kept', 't', 0, 0, NULL, 'h1', 'h2')"},
         true,
         [](Hub& h, const std::string& log) {
             auto entries = read_audit(*h.store, std::nullopt, std::nullopt, 10, 0);
             // Of the two seeded entries, the one at exactly 90 days is left.
             ASSERT_EQ(entries->size(), 1u);
             EXPECT_EQ((*entries)[0].action, "kept");
             EXPECT_NE(log.find("INFO kiv_hub: old audit lines removed removed=1"), std::string::npos) << log;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        seed(dir.path(), c.rows);
        auto opened = open_logged(config_in(dir.path(), clock));
        ASSERT_EQ(opened.hub != nullptr, c.opens) << opened.log;
        if (!c.opens) {
            // Makes sure that the opening failed because of the seeded column, not for some
            // unrelated reason.
            EXPECT_NE(opened.log.find("Invalid column type"), std::string::npos) << opened.log;
            continue;
        }
        c.check(*opened.hub, opened.log);
    }
}

// The areas' start steps run in the hub's start order: the update scan's
// line, then the pruned audit and the hub's start count, then the end of a
// class that ran 4 hours (whose audit entry the prune must not meet).
TEST(OpenHub, TheAreasStartStepsKeepTheStartOrder) {
    const std::uint64_t now = 1'800'000'000'000;
    auto clock = std::make_shared<ManualClock>(now);
    TempDir dir;
    // The update is signed with this key, and its public half goes into the config below, so that
    // the hub accepts the update and offers it.
    const testing::UpdateKey key;
    fs::create_directories(dir.path() / "updates");
    testing::write_signed_update(dir.path() / "updates", "a", key, testing::manifest_fields("1.4"));
    // The class reaches the 4 hour limit exactly at now, and the audit entry at time 1 is far
    // beyond 90 days. Both the end of the class and the prune therefore have work to do in this
    // one start.
    seed(dir.path(), {"INSERT INTO settings VALUES ('class', '" +
                          write_class(ClassState{{"Maths", "Ada", now - 14'400'000}, "Ada (admin)"}) + "')",
                      "INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash) VALUES "
                      "(1, 'a', 'old', 't', 0, 0, NULL, 'genesis', 'h1')"});
    auto config = config_in(dir.path(), clock);
    config.update_keys = {key.public_base64()};
    auto opened = open_logged(std::move(config));
    ASSERT_TRUE(opened.hub) << opened.log;
    Hub& h = *opened.hub;

    // The position of each line in the captured log stands for the moment its step ran.
    const auto offer_line = opened.log.find("INFO kiv_hub::updates: student-PC update on offer version=1.4");
    const auto pruned_line = opened.log.find("INFO kiv_hub: old audit lines removed removed=1");
    const auto ended_line = opened.log.find("INFO kiv_hub: ended by itself after 4 hours class=Maths");
    // Presence is asserted before the order, because npos is the largest possible value and a
    // missing later line would pass the less-than checks.
    ASSERT_NE(offer_line, std::string::npos) << opened.log;
    ASSERT_NE(pruned_line, std::string::npos) << opened.log;
    ASSERT_NE(ended_line, std::string::npos) << opened.log;
    EXPECT_LT(offer_line, pruned_line) << opened.log;
    EXPECT_LT(pruned_line, ended_line) << opened.log;

    // The old entry was pruned before the class's end was written.
    auto entries = read_audit(*h.store, std::nullopt, std::nullopt, 10, 0);
    ASSERT_TRUE(entries);
    // The start both removed an entry and wrote one, and only the written one may be left.
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].action, "end_class");
    EXPECT_EQ(*read_setting(*h.store, "class"), std::optional<std::string>(""));
    EXPECT_FALSE(classroom_state(h).running_class.copy());
    auto lock = h.store->lock();
    // The counts are kept as text in the data column, so the start count is found by pattern.
    auto stmt = lock->prepare("SELECT COUNT(*) FROM usage_days WHERE data LIKE '%\"hub_starts\":1%'");
    ASSERT_TRUE(stmt);
    auto row = stmt->step();
    // The outer test says that the step did not fail, the inner one that it produced a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->column_int(0), 1);
}

// A configured development code makes the start open a pairing window by itself, with that code
// and with approval built in.
TEST(OpenHub, DevelopmentPairingOpensAWindowThatNeverExpires) {
    auto config = config_in(std::nullopt);
    config.dev_pairing_code = "123456";
    auto opened = open_logged(std::move(config));
    ASSERT_TRUE(opened.hub);
    // The window is copied out of the locked state before it is examined.
    const auto window = pairing_desk(*opened.hub).pairing.read([](const PairingState& pairing) { return pairing.window; });
    ASSERT_TRUE(window);
    EXPECT_EQ(window->code, "123456");
    EXPECT_TRUE(window->approves_by_itself);
    // The largest 64-bit value serves as the expiry time, so no clock reading can be later than
    // it.
    EXPECT_EQ(window->expires_at, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(opened.log.find("WARN kiv_hub: DEVELOPMENT pairing: fixed code, PCs approved automatically. Never use "
                              "this in a school."),
              std::string::npos);
}

TEST(OpenHub, ReportUrlFromTheEnvironment) {
    // A missing value means that the variable is not set; a missing expected result means that no
    // reports are sent.
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> expected;
    };
    // Outer blanks are trimmed first, so "  off  " counts as off and a blank value does the same.
    // The match is case-sensitive: "OFF" is taken as an address. The byte 0xff is not valid UTF-8,
    // and such a value is treated like an unset variable.
    const std::vector<Case> cases{
        {std::nullopt, maker_report_url()},
        {std::string("off"), std::nullopt},
        {std::string("   "), std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("  off  "), std::nullopt},
        {std::string("OFF"), std::string("OFF")},
        {std::string(" https://127.0.0.1:9/r "), std::string("https://127.0.0.1:9/r")},
        {std::string("\xff"), maker_report_url()},
    };
    for (const auto& c : cases) EXPECT_EQ(report_url_from(c.value), c.expected) << c.value.value_or("(unset)");
    // The built-in address is checked by its two ends only, so the host can change without
    // touching this test.
    EXPECT_TRUE(maker_report_url().starts_with("https://"));
    EXPECT_TRUE(maker_report_url().ends_with("/api/reports"));
}

}  // namespace
}  // namespace kiv::hub
