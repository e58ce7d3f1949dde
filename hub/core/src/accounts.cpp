/*
 * Checks the rules for account names and PINs, hashes PINs with Argon2id and keeps the accounts in
 * the users table. A new account passes check_account first, then its PIN is hashed, and
 * insert_user stores the finished hash; insert_user checks nothing itself. Hashing is slow on
 * purpose, so it can be run on a blocking pool, and one process-wide semaphore sized from the
 * usable cores limits PIN checks. The table functions take the store lock for their whole run and
 * hand database errors back to the caller.
 */
#include "kiv/hub/core/accounts.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

namespace {

// Two passes over 19,456 KiB of memory. libsodium writes both limits into each hash string, so a
// change here affects new hashes only and old ones can still be verified.
constexpr unsigned long long pin_opslimit = 2;
constexpr std::size_t pin_memlimit = 19456u * 1024u;

// The static initialiser runs once even when several threads arrive together. sodium_init answers
// 1 when the library is already running, so only a negative result counts as failure.
void ensure_sodium() {
    static const int once = [] {
        if (sodium_init() < 0) invariant_failed("libsodium could not start");
        return 0;
    }();
    (void)once;
}

}  // namespace

// Gives back the text of the first rule broken, or nothing when both are fine. The name is
// repaired and trimmed before it is counted, so one made only of blanks has length 0 and is
// refused; the trimmed form is not handed back.
std::optional<std::string> check_account(std::string_view name, std::string_view pin) {
    const std::string valid_name = make_valid_utf8(name);
    const auto trimmed = trim_white_space(valid_name);
    const auto name_len = scalar_count(trimmed);
    if (name_len == 0 || name_len > 40) return std::string(name_rule_text);
    const auto points = code_points(pin);
    if (points.size() < 6) return std::string(pin_too_short_text);
    if (points.size() > 64) return std::string(pin_too_long_text);
    // The length check above guarantees at least six code points, so points[0] exists.
    const bool all_same = std::all_of(points.begin(), points.end(), [&](char32_t c) { return c == points[0]; });
    static constexpr std::array<std::string_view, 3> weak{"123456", "654321", "000000"};
    if (all_same || std::find(weak.begin(), weak.end(), pin) != weak.end()) return std::string(pin_too_easy_text);
    return std::nullopt;
}

// libsodium draws a fresh salt for each call, so the same PIN gives a different string every time;
// hashes must be verified, not compared for equality.
std::string hash_pin(std::string_view pin) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, pin.data(), pin.size(), pin_opslimit, pin_memlimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        invariant_failed("Argon2id hashing failed");
    }
    return std::string(out);
}

// Not a coroutine, so the closure is no temporary of a co_await; the
// awaitable is handed back as it is (the GCC 12 note at ConsoleRecord::reply).
boost::asio::awaitable<std::string> hash_pin_blocking(BlockingPool& pool, std::string pin) {
    // The closure owns the PIN, so the pool thread does not depend on the caller's string staying
    // alive.
    return run_blocking(pool, "hashing task", [pin = std::move(pin)] { return hash_pin(pin); });
}

// The first call pays for a full hash and later ones reuse it. It is made with the same limits as
// the PINs of accounts, so checking against it costs the same work.
const std::string& standby_hash() {
    static const std::string hash = hash_pin("dummy-pin-zq7x");
    return hash;
}

// Leaves one core free where it can: four usable cores give 3 checks at once, two or one give 1,
// and pin_check_permits_max caps the result.
std::size_t pin_check_threads(const cpu_set_t& usable) {
    const auto cores = static_cast<std::size_t>(CPU_COUNT(&usable));
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, pin_check_permits_max);
}

cpu_set_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the cores this process may use, which can be fewer than the
    // machine has. The fallback below assumes at least one core, as hardware_concurrency may
    // return 0.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return set;
    CPU_ZERO(&set);
    const auto count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    return set;
}

std::shared_ptr<Semaphore> pin_check_queue_ptr() {
    // Argon2 keeps a core busy per check; on a hub given two cores, two
    // checks at once would leave the consoles none.
    static const std::shared_ptr<Semaphore> queue = Semaphore::make(pin_check_threads(usable_cpus()));
    return queue;
}

Semaphore& pin_check_queue() { return *pin_check_queue_ptr(); }

std::string_view role_text(protocol::Role role) { return role == protocol::Role::admin ? "admin" : "teacher"; }

// Any text other than "admin" reads as teacher, so an unknown value in the table never yields an
// admin.
protocol::Role role_from_text(std::string_view text) {
    return text == "admin" ? protocol::Role::admin : protocol::Role::teacher;
}

Status insert_user(Store& store, std::string_view name, protocol::Role role, std::string_view pin_hash,
                   std::uint64_t created_ms) {
    auto lock = store.lock();
    auto stmt = lock->prepare("INSERT INTO users (name, role, pin_hash, created) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail(stmt.error());
    const std::string valid_name = make_valid_utf8(name);
    stmt->bind(1, std::string_view(valid_name)).bind(2, role_text(role)).bind(3, pin_hash).bind(4, static_cast<std::int64_t>(created_ms));
    if (auto done = stmt->run(); !done) return fail(done.error());
    return ok();
}

// An error means the query failed; an empty optional inside a good result means there is no such
// account.
Result<std::optional<StoredUser>> find_user(Store& store, std::string_view name) {
    auto lock = store.lock();
    auto stmt = lock->prepare("SELECT name, role, pin_hash FROM users WHERE name = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredUser>{};
    return std::optional<StoredUser>{
        StoredUser{stmt->column_text(0), role_from_text(stmt->column_text(1)), stmt->column_text(2)}};
}

Result<std::vector<protocol::AccountView>> list_accounts(Store& store) {
    auto lock = store.lock();
    // The comparison role = 'admin' is 1 or 0, so descending order puts admins first. NOCASE folds
    // ASCII letters only.
    auto stmt = lock->prepare(
        "SELECT name, role, created, last_login FROM users\n"
        "ORDER BY role = 'admin' DESC, name COLLATE NOCASE");
    if (!stmt) return fail(stmt.error());
    std::vector<protocol::AccountView> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        protocol::AccountView view;
        view.name = stmt->column_text(0);
        view.role = role_from_text(stmt->column_text(1));
        view.created = static_cast<std::uint64_t>(stmt->column_int(2));
        if (!stmt->is_null(3)) view.last_login = static_cast<std::uint64_t>(stmt->column_int(3));
        out.push_back(std::move(view));
    }
    return out;
}

// A name that matches no row changes nothing and still returns ok.
Status record_last_login(Store& store, std::string_view name, std::uint64_t now_ms) {
    auto lock = store.lock();
    auto stmt = lock->prepare("UPDATE users SET last_login = ?2 WHERE name = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, name).bind(2, static_cast<std::int64_t>(now_ms));
    if (auto done = stmt->run(); !done) return fail(done.error());
    return ok();
}

protocol::AuthResult auth_failure(std::string text) {
    protocol::AuthResult r;
    r.ok = false;
    r.error = std::move(text);
    return r;
}

}  // namespace kiv::hub
