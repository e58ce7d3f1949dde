/*
 * Writes the audit trail as a hash chain and reads, counts and prunes it. Each new row stores the
 * hash of the row before it and a SHA-256 over that hash and its own fields, so a later change to
 * a row no longer fits its hash. Database work runs under the store lock, which also gives access
 * to a kept total of rows: appending raises it, an unfiltered count fills it and pruning clears
 * it. Failures to append or prune are only logged, while reading and counting return them.
 */
#include "kiv/hub/core/audit.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/core/unicode.hpp"

namespace kiv::hub {

namespace {

const kiv::log::Logger& hub_log() {
    static const kiv::log::Logger logger{"kiv_hub"};
    return logger;
}
const kiv::log::Logger& audit_log() {
    static const kiv::log::Logger logger{"kiv_hub::audit"};
    return logger;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// A larger total stops at the 32-bit maximum instead of wrapping round to a small number.
std::uint32_t clamped_count(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// A NULL parameter switches its condition off. The actor must begin with the wanted name followed
// by " (": for "Ann" the first 5 characters are compared with "Ann (", so "Ann (admin)" matches
// and "Anna (admin)" does not. Unlike LIKE, this gives % and _ in a name no special meaning.
constexpr std::string_view filter_sql =
    "WHERE (?1 IS NULL OR substr(actor, 1, length(?1) + 2) = ?1 || ' (') "
    "AND (?2 IS NULL OR action = ?2)";

}  // namespace

// Builds a JSON array without spaces, in a fixed order, such as
// ["<prev>",5,"actor","action","targets",2,1,null]. A missing detail is null and an empty one is
// "", so the two hash differently. Changing the order or the escaping would make the hashes
// already stored impossible to reproduce.
std::string audit_canonical_text(std::string_view prev_hash, const AuditRecord& r) {
    std::string out = "[";
    append_json_string(out, prev_hash);
    out += ',' + std::to_string(r.at) + ',';
    append_json_string(out, r.actor);
    out += ',';
    append_json_string(out, r.action);
    out += ',';
    append_json_string(out, r.targets);
    out += ',' + std::to_string(r.sent) + ',' + std::to_string(r.ok) + ',';
    if (r.detail) {
        append_json_string(out, *r.detail);
    } else {
        out += "null";
    }
    out += ']';
    return out;
}

std::string audit_hash(std::string_view prev_hash, const AuditRecord& record) {
    const std::string text = audit_canonical_text(prev_hash, record);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Returns nothing even when the row could not be written; the caller learns of a failure only
// through the log.
void append_audit(Store& store, AuditRecord r) {
    // Repair comes before hashing, so the hash covers the same text that is stored.
    r.actor = make_valid_utf8(r.actor);
    r.action = make_valid_utf8(r.action);
    r.targets = make_valid_utf8(r.targets);
    if (r.detail) r.detail = make_valid_utf8(*r.detail);

    auto write = [&]() -> Status {
        // Held from reading the last hash until after the commit, so two appends cannot both chain
        // to the same row. It is released before the logging below.
        auto lock = store.lock();
        auto tx = Transaction::begin(lock.conn(), "BEGIN DEFERRED");
        if (!tx) return fail(tx.error());
        // An empty table starts the chain from genesis_hash, also when pruning has removed every
        // row.
        std::string prev(genesis_hash);
        {
            auto stmt = lock->prepare("SELECT hash FROM audit ORDER BY id DESC LIMIT 1");
            if (!stmt) return fail(stmt.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (*row) prev = stmt->column_text(0);
        }
        const std::string hash = audit_hash(prev, r);
        {
            auto stmt = lock->prepare(
                "INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, static_cast<std::int64_t>(r.at))
                .bind(2, std::string_view(r.actor))
                .bind(3, std::string_view(r.action))
                .bind(4, std::string_view(r.targets))
                .bind(5, static_cast<std::int64_t>(r.sent))
                .bind(6, static_cast<std::int64_t>(r.ok))
                .bind(7, r.detail)
                .bind(8, std::string_view(prev))
                .bind(9, std::string_view(hash));
            if (auto done = stmt->run(); !done) return fail(done.error());
        }
        if (auto committed = tx->commit(); !committed) return committed;
        // Raised only after the commit, and only if a total is kept; otherwise the next unfiltered
        // count asks SQLite.
        if (auto& entries = lock.audit_entries()) ++*entries;
        return ok();
    };
    if (auto st = write(); !st) {
        hub_log().warn("could not write the audit trail", {{"error", st.error().full_text()}});
    }
    // Written even when the database write failed, so the action still leaves a trace in the log.
    // The detail is not included.
    audit_log().info("audit", {{"actor", r.actor},
                               {"action", r.action},
                               {"targets", r.targets},
                               {"sent", r.sent},
                               {"ok", r.ok}});
}

// Newest entries come first, at most 1000 per call whatever limit asks for. An error part way
// through drops the rows read so far.
Result<std::vector<protocol::AuditEntry>> read_audit(Store& store, const std::optional<std::string>& who,
                                                     const std::optional<std::string>& action, std::uint32_t limit,
                                                     std::uint32_t offset) {
    auto lock = store.lock();
    // filter_sql uses ?1 and ?2, so the page parameters must stay ?3 and ?4.
    auto stmt = lock->prepare(std::string("SELECT id, at, actor, action, targets, sent, ok, detail FROM audit ") +
                              std::string(filter_sql) + " ORDER BY id DESC LIMIT ?3 OFFSET ?4");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, who).bind(2, action);
    stmt->bind(3, static_cast<std::int64_t>(std::min<std::uint32_t>(limit, 1000)));
    stmt->bind(4, static_cast<std::int64_t>(offset));
    std::vector<protocol::AuditEntry> entries;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        protocol::AuditEntry e;
        e.id = static_cast<std::uint64_t>(stmt->column_int(0));
        e.at = static_cast<std::uint64_t>(stmt->column_int(1));
        e.actor = stmt->column_text(2);
        e.action = stmt->column_text(3);
        e.targets = stmt->column_text(4);
        e.sent = static_cast<std::uint32_t>(stmt->column_int(5));
        e.ok = static_cast<std::uint32_t>(stmt->column_int(6));
        e.detail = stmt->column_optional_text(7);
        entries.push_back(std::move(e));
    }
    return entries;
}

// A filter counts as given when it is set, even to an empty string. Filtered counts always run the
// query and never touch the kept total.
Result<std::uint32_t> count_audit(Store& store, const std::optional<std::string>& who,
                                  const std::optional<std::string>& action) {
    // Unfiltered, the total is SQLite's count once, then kept as entries are
    // appended and pruned: a count reads the whole trail, under the store
    // lock, and the audit log asks for one with every page.
    const bool filtered = who || action;
    auto lock = store.lock();
    if (!filtered && lock.audit_entries()) return clamped_count(*lock.audit_entries());
    auto stmt = lock->prepare(filtered ? std::string("SELECT COUNT(*) FROM audit ") + std::string(filter_sql)
                                       : std::string("SELECT COUNT(*) FROM audit"));
    if (!stmt) return fail(stmt.error());
    if (filtered) stmt->bind(1, who).bind(2, action);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    const std::uint64_t counted = *row ? static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0)) : 0;
    if (!filtered) lock.audit_entries() = counted;
    return clamped_count(counted);
}

// Deletes by time, not by id. The oldest row left still carries the prev_hash of a deleted one, so
// following the chain has to start from that stored value rather than from genesis_hash.
void prune_audit(Store& store, std::uint64_t now_ms, std::uint32_t days) {
    const std::uint64_t span = static_cast<std::uint64_t>(days) * 86'400'000ULL;
    // Without the test the unsigned subtraction would wrap to a huge cutoff and delete nearly
    // everything. For 30 days the span is 2,592,000,000 ms; a clock below that gives cutoff 0.
    const std::uint64_t cutoff = now_ms > span ? now_ms - span : 0;
    Result<std::int64_t> removed = [&]() -> Result<std::int64_t> {
        auto lock = store.lock();
        auto stmt = lock->prepare("DELETE FROM audit WHERE at < ?1");
        if (!stmt) return fail(stmt.error());
        // SQLite integers are signed, so a cutoff above INT64_MAX would turn negative in the cast.
        stmt->bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(cutoff, INT64_MAX)));
        auto deleted = stmt->run();
        // Counted again when next asked, whatever the statement did.
        lock.audit_entries().reset();
        return deleted;
    }();
    if (!removed) {
        hub_log().warn("could not prune the audit trail", {{"error", removed.error().full_text()}});
    } else if (*removed >= 1) {
        hub_log().info("old audit lines removed", {{"removed", *removed}});
    }
}

}  // namespace kiv::hub
