#pragma once

// The hub's one SQLite connection, behind "store lock". Every operation takes
// the lock for one statement or one transaction and binds its values as
// parameters; nothing is pasted into SQL text. Error texts are SQLite's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::hub {

inline constexpr int schema_version = 7;

class Connection;

// A prepared statement borrowed from the connection's cache; reset and
// handed back when it goes out of scope.
class Statement {
public:
    Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind_null(int index);

    // true: a row is ready; false: done. Binding errors surface here.
    Result<bool> step();
    // Steps to the end; the number of rows changed.
    Result<std::int64_t> run();

    bool is_null(int column) const;
    std::int64_t column_int(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    // The declared storage class of the value: SQLITE_INTEGER, SQLITE_TEXT, ...
    int column_type(int column) const;

private:
    friend class Connection;
    Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
    Connection* conn_;
    sqlite3_stmt* stmt_;
    int bind_error_ = 0;
};

class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens read-write, creating when missing, URI names allowed, no SQLite
    // mutex, extended result codes, busy timeout 5000 ms. None: in memory.
    static Result<std::unique_ptr<Connection>> open(const std::optional<std::filesystem::path>& path);

    // One statement from the cache of up to 16 prepared statements.
    Result<Statement> prepare(std::string_view sql);
    // A batch of statements without parameters.
    Status exec(std::string_view sql);

    std::string last_error() const;
    sqlite3* raw() { return db_; }

private:
    friend class Statement;
    explicit Connection(sqlite3* db) : db_(db) {}
    void give_back(sqlite3_stmt* stmt);

    sqlite3* db_;
    // Most recently used first; at most 16.
    std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// "BEGIN DEFERRED" ... "COMMIT"; rolled back when dropped uncommitted.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, std::string_view sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

class Store;

// The guard of "store lock": the connection is reachable only through it.
class StoreLock {
public:
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

    // The audit trail's number of entries, once counted; the audit functions
    // keep it as they append and prune (kiv/hub/core/audit.hpp).
    std::optional<std::uint64_t>& audit_entries() { return *audit_entries_; }

private:
    friend class Store;
    StoreLock(RankedMutex& m, Connection& c, std::optional<std::uint64_t>& audit_entries)
        : lock_(m), conn_(&c), audit_entries_(&audit_entries) {}
    std::unique_lock<RankedMutex> lock_;
    Connection* conn_;
    std::optional<std::uint64_t>* audit_entries_;
};

class Store {
public:
    explicit Store(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
    StoreLock lock() { return StoreLock(store_lock_, *conn_, audit_entries_); }

private:
    RankedMutex store_lock_{LockRank::store, "store lock"};
    std::unique_ptr<Connection> conn_;
    // Under store lock. SQLite counts a table by reading all of it, and each
    // page of the audit log shows the total.
    std::optional<std::uint64_t> audit_entries_;
};

inline StoreLock lock_store(Store& store) { return store.lock(); }

// Sets the journal mode and synchronous level, then runs the schema steps
// above the stored user_version, each in its own transaction with its version
// write. A database at version 7 or later runs no step.
Status migrate_store(Connection& conn);

// The statements of each schema step, steps numbered from 1.
const std::vector<std::vector<std::string>>& migration_steps();

// Test-only: called after each statement of a step (step, statement index).
void set_migration_hook(std::function<void(int, int)> hook);

Result<int> read_user_version(Connection& conn);

// Sets the mode bits exactly; a missing path is skipped silently; a failure
// is the warning "could not restrict {}: {}".
void restrict_permissions(const std::filesystem::path& path, unsigned mode);

// The hub's opening of its database: with a data directory, the directory
// (0700), "hub.db" (0600), the migrations, then "-wal" and "-shm" (0600);
// without one, an in-memory database.
Result<std::unique_ptr<Store>> open_hub_store(const std::optional<std::filesystem::path>& data_dir);

// Test-only: replaces chmod, to exercise the failure path as root.
void set_chmod_for_tests(std::function<int(const char*, unsigned)> chmod_fn);

}  // namespace kiv::hub
