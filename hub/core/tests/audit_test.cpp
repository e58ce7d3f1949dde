/*
 * Tests the audit trail, a table in which each row's hash also covers the hash of the row before
 * it, starting from the word genesis. The first tests compare the hashed text and its SHA-256 with
 * fixed strings and with a Python peer, then follow the chain through refused inserts, pruning and
 * invalid UTF-8. The later ones cover the age limit, the filters by account and action, and the
 * kept row count, which must agree with what SQLite counts. Rows are read back with plain SQL,
 * past the audit functions.
 */
#include "kiv/hub/core/audit.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/common/log.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using testing::TempDir;

// The hash as an independent implementation makes it: Python's json.dumps
// with ensure_ascii=False and no white space, then hashlib.sha256.
std::string python_hash(const std::string& prev, const AuditRecord& r) {
    TempDir dir;
    // The order of the elements is part of the hash: previous hash, time, actor, action, targets,
    // sent, ok, detail. A missing detail becomes null, which hashes differently from an empty
    // string.
    nlohmann::json input = nlohmann::json::array(
        {prev, r.at, r.actor, r.action, r.targets, r.sent, r.ok, r.detail ? nlohmann::json(*r.detail) : nullptr});
    // The file is written in pure ASCII with escapes, and Python parses it before writing its own
    // text, so the escaping used here has no effect on the hash. The stream is a temporary that
    // closes at the end of this statement, before Python reads the file.
    std::ofstream(dir.path() / "in.json") << input.dump(-1, ' ', true);
    const std::string script =
        "import json,hashlib,sys\n"
        "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "t=json.dumps(v,ensure_ascii=False,separators=(',',':'))\n"
        "print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";
    // print ends the digest with a newline, which has to go before the comparison with a bare
    // hash.
    auto out = testing::run_command(testing::python3() + " -c " + testing::shell_quote(script) + " " +
                                    testing::shell_quote((dir.path() / "in.json").string()));
    EXPECT_EQ(out.status, 0);
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
}

// detail is last here but third in the query below, so the column numbers in rows() are not in
// sequence.
struct Row {
    std::string actor, targets, prev_hash, hash;
    std::optional<std::string> detail;
};

// Returns the rows in the order they were inserted. The statement is declared after the lock and
// so is destroyed before the lock is released.
std::vector<Row> rows(Store& store) {
    auto lock = store.lock();
    auto stmt = lock->prepare("SELECT actor, targets, detail, prev_hash, hash FROM audit ORDER BY id");
    std::vector<Row> out;
    while (*stmt->step()) {
        out.push_back(Row{stmt->column_text(0), stmt->column_text(1), stmt->column_text(3), stmt->column_text(4),
                          stmt->column_optional_text(2)});
    }
    return out;
}

TEST(HubAudit, CanonicalTextAndHashMatchAnIndependentPeer) {
    struct Case {
        std::string name;
        AuditRecord record;
        std::string canonical;
    };
    const std::vector<Case> cases{
        {"quote, backslash, tab and a Khmer letter",
         {1700000000000, "A\"d\\a\t\xe1\x9e\x80 (admin)", "setup", "Lab", 0, 0, std::nullopt},
         "[\"genesis\",1700000000000,\"A\\\"d\\\\a\\t\xe1\x9e\x80 (admin)\",\"setup\",\"Lab\",0,0,null]"},
        {"U+0001 in targets, solidus and U+007F raw",
         {5, "Talvek Kiv", "lock", "pc\x01/\x7f", 2, 1, std::string("")},
         "[\"genesis\",5,\"Talvek Kiv\",\"lock\",\"pc\\u0001/\x7f\",2,1,\"\"]"},
        {"every short escape", {9, "\b\f\n\r", "a", "\x1f", 4294967295u, 0, std::string("x")},
         "[\"genesis\",9,\"\\b\\f\\n\\r\",\"a\",\"\\u001f\",4294967295,0,\"x\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed text shows where a difference lies; the hash below could only show that there
        // is one.
        EXPECT_EQ(audit_canonical_text("genesis", c.record), c.canonical);
        EXPECT_EQ(audit_hash("genesis", c.record), python_hash("genesis", c.record));
    }
}

// Runs one store through its life: two linked rows, an insert that fails, a row after the failure,
// and a fresh chain once everything has been pruned.
TEST(HubAudit, ChainsEntriesAndSurvivesAFailedInsert) {
    // The test looks for an INFO line further down, so that level has to be on.
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    auto opened = open_hub_store(std::nullopt);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    const AuditRecord first{10, "Ada (admin)", "setup", "Lab", 0, 0, std::nullopt};
    const AuditRecord second{11, "Ada (admin)", "rename_lab", "Lab 2", 0, 0, std::string("")};
    append_audit(store, first);
    append_audit(store, second);
    auto r = rows(store);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].prev_hash, "genesis");
    EXPECT_EQ(r[0].hash, audit_hash("genesis", first));
    EXPECT_EQ(r[1].prev_hash, r[0].hash);
    // The second link is checked by Python with the first row's hash as input, so the chaining
    // itself is confirmed by the peer too.
    EXPECT_EQ(r[1].hash, python_hash(r[0].hash, second));
    EXPECT_EQ(r[0].detail, std::nullopt);  // none is NULL, not ""
    EXPECT_EQ(r[1].detail, std::optional<std::string>(""));

    {
        // The braces release the store's lock before the next append uses the same store.
        auto lock = store.lock();
        // The trigger makes each insert fail with a known message while the table and its rows
        // stay intact.
        ASSERT_TRUE(lock->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON audit "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
    }
    CapturedStdout out;
    append_audit(store, AuditRecord{12, "Bo (teacher)", "lock", "pc-1", 1, 1, std::nullopt});
    const auto log = out.text();
    // Standard output is given back before the checks, so that their failure messages can be seen.
    out.restore();
    EXPECT_NE(log.find("WARN kiv_hub: could not write the audit trail error=disk says no"), std::string::npos) << log;
    // The entry still reaches the log when the store refuses it, so the action leaves a trace.
    EXPECT_NE(log.find("INFO kiv_hub::audit: audit actor=Bo (teacher) action=lock targets=pc-1 sent=1 ok=1"),
              std::string::npos)
        << log;
    EXPECT_EQ(rows(store).size(), 2u);
    {
        auto lock = store.lock();
        ASSERT_TRUE(lock->exec("DROP TRIGGER refuse"));
    }
    append_audit(store, AuditRecord{13, "Bo (teacher)", "unlock", "pc-1", 1, 1, std::nullopt});
    r = rows(store);
    ASSERT_EQ(r.size(), 3u);
    // The new row links to the last stored row, not to the refused one. Had the failed insert
    // moved the chain forward, this would not match.
    EXPECT_EQ(r[2].prev_hash, r[1].hash);

    prune_audit(store, 14 + 86'400'000ULL, 1);  // cutoff 14: every row goes
    EXPECT_TRUE(rows(store).empty());
    append_audit(store, AuditRecord{20, "Talvek Kiv", "end_class", "Lab", 0, 0, std::nullopt});
    r = rows(store);
    ASSERT_EQ(r.size(), 1u);
    // With no row left to link to, the chain starts from genesis again.
    EXPECT_EQ(r[0].prev_hash, "genesis");
}

TEST(HubAudit, InvalidUtf8IsReplacedBeforeStoringAndHashing) {
    auto opened = open_hub_store(std::nullopt);
    ASSERT_TRUE(opened);
    // Two kinds of damage: a byte that never occurs in UTF-8, and the first byte of a two-byte
    // letter whose second is missing.
    append_audit(**opened, AuditRecord{1, "Bad\xff name", "rename_pc", "host\xc3", 0, 0, std::nullopt});
    auto r = rows(**opened);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].actor, "Bad\xef\xbf\xbd name");
    EXPECT_EQ(r[0].targets, "host\xef\xbf\xbd");
    // Hashing the stored text again must give the stored hash. If the raw bytes had been hashed,
    // no row with a replaced character could be verified later.
    EXPECT_EQ(r[0].hash, audit_hash("genesis", AuditRecord{1, r[0].actor, "rename_pc", r[0].targets, 0, 0, {}}));
}

TEST(HubAudit, PruneKeepsTheCutoffAndReadFiltersByAccount) {
    auto opened = open_hub_store(std::nullopt);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    const std::uint64_t day = 86'400'000;
    const std::uint64_t now = 100 * day;
    // Day 100 less 90 days puts the cutoff at day 10. A row one millisecond before it goes, while
    // the row exactly on it stays.
    const std::uint64_t cutoff = now - 90 * day;
    append_audit(store, {cutoff - 1, "Ada (admin)", "lock", "a", 0, 0, {}});
    append_audit(store, {cutoff, "Ada (admin)", "lock", "b", 0, 0, {}});
    append_audit(store, {cutoff + 1, "Adam (teacher)", "unlock", "c", 0, 0, {}});
    // A name with a percent sign, to show that the filter does not treat it as an SQL wildcard.
    append_audit(store, {cutoff + 2, "50% (admin)", "lock", "d", 0, 0, {}});
    prune_audit(store, now, 90);
    EXPECT_EQ(*count_audit(store, std::nullopt, std::nullopt), 3u);

    struct Case {
        std::optional<std::string> who, action;
        std::vector<std::string> targets;  // newest first
    };
    // The account filter takes the whole name before the role in brackets: Ada finds neither Adam
    // nor, when shortened to Ad, anything at all. A lone % matches nothing, while 50% finds its
    // own row.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, {"d", "c", "b"}},
        {"Ada", std::nullopt, {"b"}},
        {"Ad", std::nullopt, {}},
        {"Adam", std::nullopt, {"c"}},
        {"%", std::nullopt, {}},
        {"50%", std::nullopt, {"d"}},
        {std::nullopt, "lock", {"d", "b"}},
        {"Ada", "unlock", {}},
    };
    for (const auto& c : cases) {
        // At most 10 entries, skipping 0, which is more than the three rows left.
        auto entries = read_audit(store, c.who, c.action, 10, 0);
        ASSERT_TRUE(entries);
        std::vector<std::string> got;
        for (const auto& e : *entries) got.push_back(e.targets);
        EXPECT_EQ(got, c.targets) << c.who.value_or("-") << " " << c.action.value_or("-");
        // The count must apply the same filters as the reading, or the number of pages would not
        // fit the entries.
        EXPECT_EQ(*count_audit(store, c.who, c.action), c.targets.size());
    }
    // One entry after skipping one: of d, c, b the second is c.
    auto page = read_audit(store, std::nullopt, std::nullopt, 1, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].targets, "c");
}

// The steps share one store and run in order, each building on the rows left by the one before.
// After each, the total from count_audit is compared with a number worked out by hand and with
// SQLite's own count.
TEST(HubAudit, TheKeptTotalFollowsAppendsPrunesAndRefusedWrites) {
    auto opened = open_hub_store(std::nullopt);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    const std::uint64_t day = 86'400'000;
    // Takes and releases the lock for each statement, so steps can mix it with append_audit.
    auto exec = [&store](std::string_view sql) {
        auto lock = store.lock();
        ASSERT_TRUE(lock->exec(sql)) << sql;
    };
    auto counted_by_sqlite = [&store]() -> std::int64_t {
        auto lock = store.lock();
        auto stmt = lock->prepare("SELECT COUNT(*) FROM audit");
        EXPECT_TRUE(stmt && stmt->step());
        // -1 can never equal a row total, so a failed query also fails the comparison.
        return stmt ? stmt->column_int(0) : -1;
    };
    struct Step {
        std::string name;
        std::function<void()> act;
        std::uint32_t total;
    };
    const std::vector<Step> steps{
        {"empty", [] {}, 0},
        {"two appends",
         [&] {
             append_audit(store, {1 * day, "Ada (admin)", "lock", "a", 1, 1, {}});
             append_audit(store, {2 * day, "Ada (admin)", "lock", "b", 1, 1, {}});
         },
         2},
        {"an append the store refuses",
         [&] {
             // The refused append must leave the total at 2; a count raised before the insert
             // succeeded would show 3.
             exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'refused'); END");
             append_audit(store, {3 * day, "Ada (admin)", "lock", "c", 1, 1, {}});
             exec("DROP TRIGGER temp.refuse");
         },
         2},
        {"a prune of one", [&] { prune_audit(store, 92 * day, 90); }, 1},
        {"an append after the prune", [&] { append_audit(store, {4 * day, "Ada (admin)", "unlock", "d", 1, 1, {}}); }, 2},
        {"a prune of none", [&] { prune_audit(store, 92 * day, 90); }, 2},
    };
    for (const auto& step : steps) {
        step.act();
        auto total = count_audit(store, std::nullopt, std::nullopt);
        ASSERT_TRUE(total) << step.name;
        EXPECT_EQ(*total, step.total) << step.name;
        EXPECT_EQ(static_cast<std::int64_t>(*total), counted_by_sqlite()) << step.name;
    }
}

}  // namespace
}  // namespace kiv::hub
