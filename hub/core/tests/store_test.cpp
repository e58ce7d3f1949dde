/*
 * Tests opening the hub's SQLite store: the schema and file modes of a new one, the upgrade of an
 * older one, and recovery when the process dies during a migration. Several tests prepare a
 * database through a plain Connection, close it, and then let open_hub_store migrate it. The
 * outcome is read back through the store's lock and compared with one golden schema text, so new,
 * upgraded and recovered databases must all end up identical. The remaining tests cover the
 * constraints inside the schema and the tightening of file permissions.
 */
#include "kiv/hub/core/store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using testing::TempDir;

// Runs the query and joins the first column of its rows with newlines, so rows 1 and 2 come back
// as "1\n2" with no newline at the end. Other columns are ignored.
std::string query_text(Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().full_text());
    std::string out;
    while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row);
        // A failed step and the end of the rows both stop the loop; only the failure has been
        // recorded by the check above.
        if (!row || !*row) break;
        if (!out.empty()) out += "\n";
        out += stmt->column_text(0);
    }
    return out;
}

// Lists each schema object with the SQL that SQLite keeps for it. Sorting by type and name makes
// the text independent of creation order, and the NULL filter drops the indexes SQLite makes
// itself for PRIMARY KEY and UNIQUE. The SQL is compared as text, so even a change of spacing in a
// migration step shows up.
std::string schema_dump(Connection& conn) {
    return query_text(conn, "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                            "WHERE sql IS NOT NULL ORDER BY type, name");
}

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type, so the result compares directly with values such as 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The schema a fresh database must end with.
const std::string golden_schema =
    "index audit_at: CREATE INDEX audit_at ON audit (at)\n"
    "index certs_device: CREATE INDEX certs_device ON certs (device_id)\n"
    "table audit: CREATE TABLE audit (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    at INTEGER NOT NULL,\n"
    "    actor TEXT NOT NULL,\n"
    "    action TEXT NOT NULL,\n"
    "    targets TEXT NOT NULL,\n"
    "    sent INTEGER NOT NULL,\n"
    "    ok INTEGER NOT NULL,\n"
    "    detail TEXT,\n"
    "    prev_hash TEXT NOT NULL,\n"
    "    hash TEXT NOT NULL\n"
    ")\n"
    "table certs: CREATE TABLE certs (\n"
    "    fingerprint TEXT PRIMARY KEY,\n"
    "    device_id TEXT NOT NULL,\n"
    "    issued INTEGER NOT NULL,\n"
    "    revoked INTEGER NOT NULL DEFAULT 0\n"
    ")\n"
    "table devices: CREATE TABLE devices (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    hostname TEXT NOT NULL,\n"
    "    os TEXT NOT NULL,\n"
    "    agent_version TEXT NOT NULL,\n"
    "    mac TEXT,\n"
    "    first_seen INTEGER NOT NULL,\n"
    "    last_seen INTEGER NOT NULL\n"
    ", hardware TEXT, name TEXT)\n"
    "table settings: CREATE TABLE settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ")\n"
    "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)\n"
    "table usage_days: CREATE TABLE usage_days (\n"
    "    day TEXT PRIMARY KEY,\n"
    "    data TEXT NOT NULL\n"
    ")\n"
    "table users: CREATE TABLE users (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "    role TEXT NOT NULL CHECK (role IN ('admin', 'teacher')),\n"
    "    pin_hash TEXT NOT NULL,\n"
    "    created INTEGER NOT NULL\n"
    ", last_login INTEGER)\n"
    "trigger audit_append_only: CREATE TRIGGER audit_append_only BEFORE UPDATE ON audit\n"
    "BEGIN SELECT RAISE(ABORT, 'audit rows are append-only'); END";

// Builds a database at `version` by running the first steps by hand.
void build_at_version(const std::filesystem::path& db, int version) {
    auto conn = Connection::open(db);
    ASSERT_TRUE(conn);
    const auto& steps = migration_steps();
    // Entry i takes the database from version i to i + 1, so version 3 runs entries 0, 1 and 2.
    for (int i = 0; i < version && i < static_cast<int>(steps.size()); ++i) {
        for (const auto& sql : steps[i]) ASSERT_TRUE((*conn)->exec(sql));
    }
    // Running the steps by hand does not record how far they got; this number tells the store
    // where to resume.
    ASSERT_TRUE((*conn)->exec("PRAGMA user_version = " + std::to_string(version)));
}

TEST(HubStore, FreshDataFolderGetsSchemaModesAndWal) {
    TempDir dir;
    // This folder does not exist yet, so opening the store has to create it, with the mode checked
    // below.
    const auto data = dir.path() / "hub";
    auto store = open_hub_store(data);
    ASSERT_TRUE(store) << store.error().full_text();
    auto lock = (*store)->lock();
    EXPECT_EQ(query_text(lock.conn(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*read_user_version(lock.conn()), 7);
    EXPECT_EQ(schema_dump(lock.conn()), golden_schema);
    EXPECT_EQ(mode_of(data), 0700u);
    // The -wal and -shm files exist beside the database while a WAL connection is open, so their
    // modes are checked before the store closes.
    for (const char* name : {"hub.db", "hub.db-wal", "hub.db-shm"}) EXPECT_EQ(mode_of(data / name), 0600u) << name;
}

TEST(HubStore, OlderAndNewerDatabases) {
    struct Case {
        std::string name;
        int start_version;
        int expect_version;
    };
    // Seven is the newest version these tests know. The second case stands for a database from a
    // newer hub: it must open and keep both its number and its rows.
    for (const Case& c : std::vector<Case>{{"version 3 with rows is upgraded", 3, 7}, {"version 9 is left alone", 9, 9}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto db = dir.path() / "hub.db";
        // For version 9 this builds the full schema of version 7; the higher number is stamped on
        // further down.
        build_at_version(db, std::min(c.start_version, 7));
        {
            auto conn = Connection::open(db);
            ASSERT_TRUE(conn);
            // The columns are named so that the same statement works whether or not the later
            // ones, hardware and name, are there yet.
            ASSERT_TRUE((*conn)->exec("INSERT INTO devices (id, hostname, os, agent_version, mac, first_seen, last_seen) VALUES ('pc-1', 'host', 'os', '1.0', NULL, 1, 2)"));
            ASSERT_TRUE((*conn)->exec("INSERT INTO settings VALUES ('lab_name', 'Room 4')"));
            ASSERT_TRUE((*conn)->exec("PRAGMA user_version = " + std::to_string(c.start_version)));
        }
        // The block above has ended, so the plain connection is closed before the store opens the
        // file.
        auto store = open_hub_store(dir.path());
        ASSERT_TRUE(store) << store.error().full_text();
        auto lock = (*store)->lock();
        EXPECT_EQ(*read_user_version(lock.conn()), c.expect_version);
        EXPECT_EQ(query_text(lock.conn(), "SELECT hostname FROM devices"), "host");
        EXPECT_EQ(query_text(lock.conn(), "SELECT value FROM settings"), "Room 4");
        EXPECT_EQ(query_text(lock.conn(), "PRAGMA journal_mode"), "wal");
        if (c.expect_version == 7) {
            EXPECT_EQ(schema_dump(lock.conn()), golden_schema);
            // Columns added by the upgrade must be NULL in the old row; each then turns into
            // "none", which gives "nonenone".
            EXPECT_EQ(query_text(lock.conn(), "SELECT COALESCE(hardware, 'none') || COALESCE(name, 'none') FROM devices"),
                      "nonenone");
        }
    }
}

TEST(HubStore, MigrationKilledHalfWayIsRunAgain) {
    // One step in the middle and the last one, each on a fresh folder.
    for (int step : {4, 7}) {
        SCOPED_TRACE("killed inside step " + std::to_string(step));
        TempDir dir;
        // Empties the output buffers before the fork, so the child holds no copy of pending text
        // that it could print a second time.
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_migration_hook([step](int number, int) {
                // SIGKILL cannot be caught, so no destructor or rollback runs in the child, much
                // as in a power cut for the process.
                if (number == step) ::kill(::getpid(), SIGKILL);
            });
            auto store = open_hub_store(dir.path());
            ::_exit(3);  // the hook should have killed us
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Had the hook not fired, the child would have exited with code 3, which is not a death by
        // signal and stops the test here.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        {
            // A plain connection is used because open_hub_store would finish the migration before
            // the version could be read.
            auto conn = Connection::open(dir.path() / "hub.db");
            ASSERT_TRUE(conn);
            // The interrupted step must not count as done: killed in step 4, the database still
            // says 3.
            EXPECT_EQ(*read_user_version(**conn), step - 1);
        }
        // Opening again repeats the interrupted step. Leftovers of its first run, such as a table
        // already created, would make it fail or alter the final schema.
        auto store = open_hub_store(dir.path());
        ASSERT_TRUE(store) << store.error().full_text();
        auto lock = (*store)->lock();
        EXPECT_EQ(*read_user_version(lock.conn()), 7);
        EXPECT_EQ(schema_dump(lock.conn()), golden_schema);
        EXPECT_EQ(query_text(lock.conn(), "PRAGMA integrity_check"), "ok");
    }
}

TEST(HubStore, SchemaRulesHold) {
    auto store = open_hub_store(std::nullopt);
    ASSERT_TRUE(store);
    auto lock = (*store)->lock();
    auto& conn = lock.conn();
    // These rows get ids 1 and 2, on which the cases and the id check at the end rely.
    ASSERT_TRUE(conn.exec("INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash) "
                          "VALUES (1, 'a', 'b', 'c', 0, 0, NULL, 'genesis', 'h'), (2, 'a', 'b', 'c', 0, 0, NULL, 'h', 'i')"));
    struct Case {
        std::string sql;
        std::string error;  // empty: must succeed
    };
    // The cases share one database and run in order: ADA is refused only because Ada was added
    // before, as names are compared without regard to case. Audit rows cannot be changed but can
    // be deleted. The certificate row leaves out revoked, so that its default can be read
    // afterwards.
    const std::vector<Case> cases{
        {"UPDATE audit SET actor = 'x' WHERE id = 1", "audit rows are append-only"},
        {"DELETE FROM audit WHERE id = 1", ""},
        {"INSERT INTO users (name, role, pin_hash, created) VALUES ('Ada', 'admin', 'h', 1)", ""},
        {"INSERT INTO users (name, role, pin_hash, created) VALUES ('ADA', 'teacher', 'h', 1)",
         "UNIQUE constraint failed: users.name"},
        {"INSERT INTO users (name, role, pin_hash, created) VALUES ('Bo', 'owner', 'h', 1)",
         "CHECK constraint failed: role IN ('admin', 'teacher')"},
        {"INSERT INTO certs (fingerprint, device_id, issued) VALUES ('f', 'pc-1', 1)", ""},
    };
    for (const auto& c : cases) {
        auto st = conn.exec(c.sql);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.sql << ": " << st.error().full_text();
        } else {
            ASSERT_FALSE(st) << c.sql;
            EXPECT_EQ(st.error().full_text(), c.error);
        }
    }
    EXPECT_EQ(query_text(conn, "SELECT revoked FROM certs"), "0");
    // AUTOINCREMENT: a deleted id is never handed out again.
    ASSERT_TRUE(conn.exec("DELETE FROM audit"));
    ASSERT_TRUE(conn.exec("INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash) "
                          "VALUES (3, 'a', 'b', 'c', 0, 0, NULL, 'genesis', 'j')"));
    // The table was empty before this insert, so an ordinary row id would start again at 1; ids 1
    // and 2 were used, so the next is 3.
    EXPECT_EQ(query_text(conn, "SELECT id FROM audit"), "3");
}

TEST(HubStore, RestrictPermissionsSetsExactModesAndWarnsOnFailure) {
    // Warnings have to pass the log filter, or the last case would find nothing in the output.
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    TempDir dir;
    const auto file = dir.path() / "f";
    // The temporary stream closes at the end of this statement, so the file exists before its mode
    // is changed.
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0777);
    struct Case {
        std::string name;
        std::filesystem::path path;
        bool chmod_fails;
        unsigned expect_mode;  // 0: the path does not exist
        bool expect_warning;
    };
    // The file starts at 0777, so adding bits instead of setting them would leave 0777, not 0600.
    // The last case changes nothing and still expects 0600, the mode left by the first, so the
    // order matters.
    const std::vector<Case> cases{
        {"exact mode, not OR-ed", file, false, 0600, false},
        {"missing path is skipped silently", dir.path() / "missing-shm", false, 0, false},
        {"failure is a warning", file, true, 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.chmod_fails) {
            set_chmod_for_tests([](const char*, unsigned) {
                // The warning's reason comes from errno, and EPERM gives the "Operation not
                // permitted" text looked for below.
                errno = EPERM;
                return -1;
            });
        }
        CapturedStdout out;
        restrict_permissions(c.path, 0600);
        const auto text = out.text();
        // Standard output is restored before the checks, so that their failure messages are not
        // captured too.
        out.restore();
        // Ends the replacement, so the failing chmod does not carry over into later tests.
        set_chmod_for_tests(nullptr);
        if (c.expect_mode) EXPECT_EQ(mode_of(c.path), c.expect_mode);
        // Checks both ways: the warning must appear when expected and be absent otherwise,
        // including for the missing path.
        EXPECT_EQ(text.find("WARN kiv_hub::store: could not restrict") != std::string::npos, c.expect_warning) << text;
        if (c.expect_warning) EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kiv::hub
