/*
 * Builds data folders on disk for the load bench and reuses them between runs. The two lab
 * builders first compare a marker file in the folder with text made from their parameters, and on
 * a match return the paths untouched. Otherwise they clear the folder, open a hub on it, add the
 * bench admin, fill in PCs or rows, let go of the hub and write the marker last, so a build that
 * stopped halfway is redone from scratch. empty_hub_data clears its folder on every call and
 * writes no marker.
 */
#include "kiv/bench/fixture.hpp"

#include <fstream>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/serve/open_lab_hub.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/pc_folder.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/pc_key.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker_name = "fixture-complete";

// These two numbers are the whole key of a stored fixture: 40 PCs without rows give "40 0". A
// change in how the data is built does not alter the key, so folders built earlier would still
// match.
std::string marker_text(unsigned pcs, std::uint64_t rows) {
    return std::to_string(pcs) + " " + std::to_string(rows) + "\n";
}

// A file that cannot be opened leaves the stream failed and `stored` empty, which gives false. An
// opened one must match in full, so a marker cut short leads to a rebuild.
bool marked(const fs::path& folder, const std::string& text) {
    std::ifstream in(folder / marker_name);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || !stored.empty() ? stored == text : false;
}

Status mark(const fs::path& folder, const std::string& text) {
    std::ofstream out(folder / marker_name, std::ios::trunc);
    out << text;
    // Closing flushes the buffered text, so a full disk shows in the stream state tested next.
    out.close();
    if (!out) return fail("could not write the fixture's marker in " + folder.string());
    return ok();
}

// Deletes whatever the folder holds, so it must belong to the bench. A folder that does not exist
// yet is no error for remove_all.
Status fresh_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail("could not clear " + folder.string() + ": " + ec.message());
    fs::create_directories(folder, ec);
    if (ec) return fail("could not make " + folder.string() + ": " + ec.message());
    fs::permissions(folder, fs::perms::owner_all, ec);
    return ok();
}

Result<std::shared_ptr<hub::Hub>> open_data(const fs::path& data) {
    hub::HubConfig config;
    config.data_dir = data;
    config.report_url = std::nullopt;
    auto opened = hub::open_lab_hub(std::move(config));
    if (!opened) return fail(opened.error().context("could not open the fixture's hub data"));
    return opened;
}

Status add_admin(hub::Hub& hub) {
    return hub::insert_user(*hub.store, bench_admin_name, protocol::Role::admin, hub::hash_pin(bench_admin_pin),
                            hub.now_ms())
        .context("could not add the bench admin");
}

}  // namespace

Result<LabFixture> lab_fixture(const fs::path& folder, unsigned pcs) {
    LabFixture fixture{folder / "hub", folder / "pcs", pcs};
    const auto text = marker_text(pcs, 0);
    if (marked(folder, text)) return fixture;
    if (auto cleared = fresh_folder(folder); !cleared) return fail(cleared.error());
    fs::create_directories(fixture.hub_data);
    fs::create_directories(fixture.pc_states);
    auto hub = open_data(fixture.hub_data);
    if (!hub) return fail(hub.error());
    if (auto added = add_admin(**hub); !added) return fail(added.error());
    sim_agent::SimOptions options;
    options.base = std::string(fixture_pc_base);
    for (unsigned number = 1; number <= pcs; ++number) {
        const auto info = sim_agent::device_info_for(options, number);
        auto key = sim_agent::make_pc_key();
        if (!key) return fail(key.error());
        auto csr = sim_agent::make_csr_pem(*key, info.id);
        if (!csr) return fail(csr.error());
        auto cert = hub::admit_pc(**hub, info, *csr);
        if (!cert) return fail(cert.error().context("could not admit " + info.id));
        auto key_pem = sim_agent::pc_key_pem(*key);
        if (!key_pem) return fail(key_pem.error());
        const sim_agent::PcCredentials credentials{*key_pem, *cert, (*hub)->ca.cert_pem};
        if (auto saved = sim_agent::save_pc_credentials(sim_agent::pc_folder(fixture.pc_states, info.id), credentials);
            !saved) {
            return fail(saved.error());
        }
    }
    // The builder lets go of the hub before the marker declares the data complete.
    hub->reset();
    if (auto marked_now = mark(folder, text); !marked_now) return fail(marked_now.error());
    return fixture;
}

// Writes rows straight into the tables, so these devices get no key or certificate. `devices` must
// be at least 1 when there are audit rows, as the target is picked by `row % devices`.
Result<StoredLabFixture> stored_lab_fixture(const fs::path& folder, unsigned devices, std::uint64_t audit_rows) {
    StoredLabFixture fixture{folder / "hub", devices, audit_rows};
    const auto text = marker_text(devices, audit_rows);
    if (marked(folder, text)) return fixture;
    if (auto cleared = fresh_folder(folder); !cleared) return fail(cleared.error());
    auto hub = open_data(fixture.hub_data);
    if (!hub) return fail(hub.error());
    if (auto added = add_admin(**hub); !added) return fail(added.error());
    const auto now = (*hub)->now_ms();
    {
        auto store = (*hub)->store->lock();
        // One transaction covers all the inserts, and an early return leaves it uncommitted.
        // Declared after the store's guard, it is destroyed first, while the store is still
        // locked.
        auto transaction = hub::Transaction::begin(store.conn(), "BEGIN IMMEDIATE");
        if (!transaction) return fail(transaction.error());
        for (unsigned number = 1; number <= devices; ++number) {
            const auto id = sim_agent::pc_id("stored", number);
            auto statement = store->prepare(
                "INSERT INTO devices (id, hostname, os, agent_version, mac, first_seen, last_seen) "
                "VALUES (?1, ?2, 'Windows 11', '1.0.0', NULL, ?3, ?3)");
            if (!statement) return fail(statement.error());
            const std::string host = "host-" + id;
            statement->bind(1, std::string_view(id)).bind(2, std::string_view(host)).bind(3, static_cast<std::int64_t>(now));
            if (auto done = statement->step(); !done) return fail(done.error());
        }
        // Spread over the last 30 days, well inside the 90 kept.
        const std::uint64_t span_ms = 30ull * 24 * 3600 * 1000;
        // The rows form a hash chain: each hash covers the one before it, so rows must go in by
        // order and a record must be filled in before audit_hash sees it.
        std::string previous(hub::genesis_hash);
        for (std::uint64_t row = 0; row < audit_rows; ++row) {
            hub::AuditRecord record;
            // Multiplying before dividing keeps the steps even: 4 rows land 30, 22.5, 15 and 7.5
            // days before `now`, oldest first.
            record.at = now - span_ms + span_ms * row / std::max<std::uint64_t>(audit_rows, 1);
            record.actor = row % 3 == 0 ? std::string(hub::hub_actor) : "Teacher " + std::to_string(row % 7) + " (teacher)";
            record.action = row % 2 == 0 ? "lock" : "unlock";
            record.targets = sim_agent::pc_id("stored", static_cast<unsigned>(row % devices) + 1);
            record.sent = 1;
            record.ok = 1;
            auto hash = hub::audit_hash(previous, record);
            auto statement = store->prepare(
                "INSERT INTO audit (at, actor, action, targets, sent, ok, detail, prev_hash, hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            if (!statement) return fail(statement.error());
            statement->bind(1, static_cast<std::int64_t>(record.at))
                .bind(2, std::string_view(record.actor))
                .bind(3, std::string_view(record.action))
                .bind(4, std::string_view(record.targets))
                .bind(5, static_cast<std::int64_t>(record.sent))
                .bind(6, static_cast<std::int64_t>(record.ok))
                .bind(7, record.detail)
                .bind(8, std::string_view(previous))
                .bind(9, std::string_view(hash));
            if (auto done = statement->step(); !done) return fail(done.error());
            // Moved only after step(), because the statement was bound to a view of `hash`.
            previous = std::move(hash);
        }
        if (auto committed = transaction->commit(); !committed) return fail(committed.error());
    }
    hub->reset();
    if (auto marked_now = mark(folder, text); !marked_now) return fail(marked_now.error());
    return fixture;
}

Result<fs::path> empty_hub_data(const fs::path& folder) {
    if (auto cleared = fresh_folder(folder); !cleared) return fail(cleared.error());
    return folder;
}

}  // namespace kiv::bench
