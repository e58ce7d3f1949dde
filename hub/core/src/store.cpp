/*
 * Wraps SQLite for the hub and brings its database file up to the current schema. A Connection
 * owns the database handle and a small cache of compiled statements; a Statement borrows one of
 * them and hands it back when destroyed, so it must not outlive its Connection. A Transaction
 * rolls back on destruction unless its commit succeeded, and the migrations rely on this for their
 * early returns. open_hub_store ties the parts together: it opens the database, migrates it and,
 * for one on disk, narrows the file permissions around these steps.
 */
#include "kiv/hub/core/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "kiv/common/log.hpp"

namespace kiv::hub {

namespace {

// Limits the idle statements only. Those in use are outside the cache and are not counted.
constexpr std::size_t statement_cache_size = 16;

const kiv::log::Logger& store_log() {
    static const kiv::log::Logger logger{"kiv_hub::store"};
    return logger;
}

// A static inside a function is built at first use, so the hook can be set at any time without
// depending on the order in which globals are initialised.
std::function<void(int, int)>& migration_hook() {
    static std::function<void(int, int)> hook;
    return hook;
}

// Reached through a replaceable function so that a test can make chmod fail or record its
// arguments.
std::function<int(const char*, unsigned)>& chmod_fn() {
    static std::function<int(const char*, unsigned)> fn = [](const char* p, unsigned m) {
        return ::chmod(p, static_cast<mode_t>(m));
    };
    return fn;
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
    // A null stmt_ means there is nothing to hand back. Otherwise the connection decides whether
    // the statement is kept or finalized.
    if (stmt_) conn_->give_back(stmt_);
}

// Returns the statement so that calls can be chained. The first error is remembered, later ones do
// not replace it, and step refuses to run after it.
Statement& Statement::bind(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away
    // before step runs.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

// True means a row is ready to read, false means the statement has finished. Column values belong
// to the current row, so read them before the next step.
Result<bool> Statement::step() {
    if (bind_error_) return fail(conn_->last_error());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(conn_->last_error());
}

// Steps to the end and drops any rows. The count is that of the latest INSERT, UPDATE or DELETE on
// the connection, so after a statement of another kind it says nothing about that statement.
Result<std::int64_t> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return fail(more.error());
        if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(conn_->raw()));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
    // The text is fetched before its length because asking for text may convert the value, and the
    // length must be that of the converted form. Using the length also keeps NUL bytes inside the
    // text.
    const auto* text = sqlite3_column_text(stmt_, column);
    const int len = sqlite3_column_bytes(stmt_, column);
    // SQL NULL becomes an empty string here. Use column_optional_text where the two must be told
    // apart.
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

// ---- Connection ----

Connection::~Connection() {
    // Statements are finalized before the close. With any left over, sqlite3_close_v2 would keep
    // the database open until the last one was gone.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

// Without a path this opens a new in-memory database, which vanishes with the connection.
Result<std::unique_ptr<Connection>> Connection::open(const std::optional<std::filesystem::path>& path) {
    std::string name = path ? path->string() : std::string(":memory:");
    // The name is passed on as a C string, which would end at the NUL and open a different file.
    if (name.find('\0') != std::string::npos) return fail("path contains a NUL byte");
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking for this connection, so callers must not use it from
    // two threads at once. URI lets a name that begins with file: be read as a URI.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails. The message belongs to it, so
        // it is copied before the handle is closed.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(text);
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 ms for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Connection>(new Connection(db));
}

// Reuses a cached statement if its SQL text is exactly the same, and compiles one otherwise. Only
// the first statement in sql is compiled; exec is the one that runs several.
Result<Statement> Connection::prepare(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* stmt = it->second;
            // Taken out of the cache while in use, so preparing the same SQL again meanwhile gives
            // a second statement instead of disturbing the first.
            cache_.erase(it);
            return Statement(*this, stmt);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(last_error());
    }
    // SQL that is blank or only a comment compiles without an error but yields no statement.
    if (!stmt) return fail("empty statement");
    return Statement(*this, stmt);
}

// Reset ends a read that was not stepped to its end, and the bindings are cleared separately
// because a reset keeps them. The statement goes to the front, so when a 17th arrives, the one
// unused for longest is finalized.
void Connection::give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    cache_.insert(cache_.begin(), {std::string(sql ? sql : ""), stmt});
    while (cache_.size() > statement_cache_size) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
}

// Runs every statement in the text and ignores rows. The copy supplies the closing NUL that
// sqlite3_exec needs, which a string_view does not promise.
Status Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string error = message ? message : last_error();
        sqlite3_free(message);
        return fail(error);
    }
    return ok();
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, std::string_view sql) {
    if (auto st = conn.exec(sql); !st) return fail(st.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
    // SQLite rolls back by itself after some errors and is then in autocommit mode again, where a
    // further ROLLBACK would only fail.
    if (conn_ && !sqlite3_get_autocommit(conn_->raw())) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
    auto st = conn_->exec("COMMIT");
    // Forgets the connection only on success, so after a failed COMMIT the destructor still rolls
    // back. Do not call commit again once it has succeeded.
    if (st) conn_ = nullptr;
    return st;
}

// ---- Migrations ----

const std::vector<std::vector<std::string>>& migration_steps() {
    // A step's place in the list is its schema version, counted from 1, and a database stores the
    // number of the last one it ran. Add new steps at the end: a change to an earlier step would
    // not reach databases that are already past it.
    static const std::vector<std::vector<std::string>> steps{
        {
            "CREATE TABLE devices (\n"
            "    id TEXT PRIMARY KEY,\n"
            "    hostname TEXT NOT NULL,\n"
            "    os TEXT NOT NULL,\n"
            "    agent_version TEXT NOT NULL,\n"
            "    mac TEXT,\n"
            "    first_seen INTEGER NOT NULL,\n"
            "    last_seen INTEGER NOT NULL\n"
            ")",
            "CREATE TABLE audit (\n"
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
            ")",
            "CREATE INDEX audit_at ON audit (at)",
            "CREATE TRIGGER audit_append_only BEFORE UPDATE ON audit\n"
            "BEGIN SELECT RAISE(ABORT, 'audit rows are append-only'); END",
        },
        {
            "CREATE TABLE users (\n"
            "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    name TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
            "    role TEXT NOT NULL CHECK (role IN ('admin', 'teacher')),\n"
            "    pin_hash TEXT NOT NULL,\n"
            "    created INTEGER NOT NULL\n"
            ")",
            "CREATE TABLE certs (\n"
            "    fingerprint TEXT PRIMARY KEY,\n"
            "    device_id TEXT NOT NULL,\n"
            "    issued INTEGER NOT NULL,\n"
            "    revoked INTEGER NOT NULL DEFAULT 0\n"
            ")",
            "CREATE INDEX certs_device ON certs (device_id)",
        },
        {
            "CREATE TABLE settings (\n"
            "    key TEXT PRIMARY KEY,\n"
            "    value TEXT NOT NULL\n"
            ")",
        },
        {"ALTER TABLE devices ADD COLUMN hardware TEXT"},
        {"ALTER TABLE devices ADD COLUMN name TEXT"},
        {
            "CREATE TABLE usage_days (\n"
            "    day TEXT PRIMARY KEY,\n"
            "    data TEXT NOT NULL\n"
            ")",
        },
        {"ALTER TABLE users ADD COLUMN last_login INTEGER"},
    };
    return steps;
}

// The hook runs after each migration statement, inside the open transaction, with the step counted
// from 1 and the statement from 0.
void set_migration_hook(std::function<void(int, int)> hook) { migration_hook() = std::move(hook); }

// SQLite keeps user_version in the file header, and it is 0 in a new database, so every step is
// then due.
Result<int> read_user_version(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return 0;
    return static_cast<int>(static_cast<std::int32_t>(stmt->column_int(0)));
}

// Runs the steps that the database has not had yet, each in its own transaction. With seven steps,
// version 0 runs 1 to 7, version 5 runs 6 and 7, and a version above 7 runs none.
Status migrate_store(Connection& conn) {
    // journal_mode cannot change inside a transaction: both pragmas come first.
    if (auto st = conn.exec("PRAGMA journal_mode = WAL"); !st) return st;
    // In WAL mode, NORMAL may lose the latest commits in a power cut but does not corrupt the
    // database, and it saves a sync on each commit.
    if (auto st = conn.exec("PRAGMA synchronous = NORMAL"); !st) return st;
    auto version = read_user_version(conn);
    if (!version) return fail(version.error());
    const auto& steps = migration_steps();
    for (int number = std::max(*version, 0) + 1; number <= static_cast<int>(steps.size()); ++number) {
        // Statements and version write commit together: a step killed half-way
        // leaves nothing behind and runs again at the next start.
        auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
        if (!tx) return fail(tx.error());
        const auto& statements = steps[static_cast<std::size_t>(number - 1)];
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // Returning here destroys tx, which rolls back the statements of this step that have
            // already run. Earlier steps stay committed.
            if (auto st = conn.exec(statements[i]); !st) return st;
            if (migration_hook()) migration_hook()(number, static_cast<int>(i));
        }
        if (auto st = conn.exec("PRAGMA user_version = " + std::to_string(number)); !st) return st;
        if (auto st = tx->commit(); !st) return st;
    }
    return ok();
}

// ---- Permissions ----

void set_chmod_for_tests(std::function<int(const char*, unsigned)> fn) {
    // An empty function restores the real chmod.
    if (fn) {
        chmod_fn() = std::move(fn);
    } else {
        chmod_fn() = [](const char* p, unsigned m) { return ::chmod(p, static_cast<mode_t>(m)); };
    }
}

// A failure to change the mode is only logged, so the store still opens on file systems without
// Unix permissions.
void restrict_permissions(const std::filesystem::path& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // missing: nothing to restrict
    if (chmod_fn()(path.c_str(), mode) != 0) {
        // Saved at once, because building the log entry may overwrite errno.
        const int err = errno;
        store_log().warn("could not restrict", {{"path", path.string()}, {"error", std::strerror(err)}});
    }
}

Result<std::unique_ptr<Store>> open_hub_store(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        auto conn = Connection::open(std::nullopt);
        if (!conn) return fail(conn.error());
        if (auto st = migrate_store(**conn); !st) return fail(st.error());
        return std::make_unique<Store>(std::move(*conn));
    }
    std::error_code ignored;
    // An error is not reported here; if the directory is really missing, opening the database
    // below fails with its own message.
    std::filesystem::create_directories(*data_dir, ignored);
    restrict_permissions(*data_dir, 0700);
    const auto db_path = *data_dir / "hub.db";
    auto conn = Connection::open(db_path);
    if (!conn) return fail(conn.error());
    // Opening creates the file if needed, so it is restricted before the migration writes any
    // tables to it.
    restrict_permissions(db_path, 0600);
    if (auto st = migrate_store(**conn); !st) return fail(st.error());
    // These side files appear only once WAL mode is in use, hence after the migration. If one does
    // not exist, the call does nothing.
    restrict_permissions(db_path.string() + "-wal", 0600);
    restrict_permissions(db_path.string() + "-shm", 0600);
    return std::make_unique<Store>(std::move(*conn));
}

}  // namespace kiv::hub
