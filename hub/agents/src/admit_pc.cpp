/*
 * Admits a PC to the lab: its certificate request is signed, the certificate and device row are
 * saved in one transaction, and only then does a PC new to the device map appear there and get
 * announced to consoles. A failed signing or save therefore leaves the map and the consoles
 * untouched. The same row writer also serves updates outside admission, and the fingerprint stored
 * here is what a later certificate lookup resolves to a device id.
 */
#include "kiv/hub/agents/admit_pc.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {

namespace {

// Takes a bare connection, so the caller must already hold the store lock. On a known id,
// first_seen stays out of the update: a row first seen at 1000 and written again at 5000 keeps
// 1000 and gets last_seen 5000. COALESCE keeps the stored mac and hardware when the new info has
// none.
Status write_device_row(Connection& conn, const protocol::DeviceInfo& info, std::uint64_t now) {
    auto stmt = conn.prepare(
        "INSERT INTO devices (id, hostname, os, agent_version, mac, first_seen, last_seen, hardware) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
        "ON CONFLICT(id) DO UPDATE SET hostname = excluded.hostname, os = excluded.os, "
        "agent_version = excluded.agent_version, mac = COALESCE(excluded.mac, devices.mac), "
        "hardware = COALESCE(excluded.hardware, devices.hardware), last_seen = excluded.last_seen");
    if (!stmt) return fail(stmt.error());
    std::optional<std::string> hardware;
    if (info.hardware) hardware = write_hardware(*info.hardware);
    auto done = stmt->bind(1, std::string_view(info.id))
                    .bind(2, std::string_view(info.hostname))
                    .bind(3, std::string_view(info.os))
                    .bind(4, std::string_view(info.agent_version))
                    .bind(5, info.mac)
                    .bind(6, static_cast<std::int64_t>(now))
                    .bind(7, hardware)
                    .run();
    if (!done) return fail(done.error());
    return ok();
}

// The new certificate (older ones of the id revoked) and the devices row
// commit together: a kill in between would leave a certificate of a PC the
// lab does not know.
Status record_admission(Store& store, std::string_view fingerprint, const protocol::DeviceInfo& info,
                        std::uint64_t now) {
    auto lock = store.lock();
    // IMMEDIATE takes SQLite's write lock at the start, not at the first update. Each early return
    // below leaves before the commit.
    auto tx = Transaction::begin(lock.conn(), "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    const std::string_view device_id = info.id;
    {
        // Must run before the insert: it matches by device id alone, so afterwards it would revoke
        // the new certificate too.
        auto revoke = lock->prepare("UPDATE certs SET revoked = 1 WHERE device_id = ?1");
        if (!revoke) return fail(revoke.error());
        if (auto done = revoke->bind(1, device_id).run(); !done) return fail(done.error());
    }
    {
        auto insert = lock->prepare("INSERT INTO certs (fingerprint, device_id, issued) VALUES (?1, ?2, ?3)");
        if (!insert) return fail(insert.error());
        auto done = insert->bind(1, fingerprint).bind(2, device_id).bind(3, static_cast<std::int64_t>(now)).run();
        if (!done) return fail(done.error());
    }
    if (auto saved = write_device_row(lock.conn(), info, now); !saved) return saved;
    return tx->commit();
}

}  // namespace

// Locks the store itself; record_admission already holds that lock and so calls write_device_row
// directly.
Status upsert_device_row(Store& store, const protocol::DeviceInfo& info, std::uint64_t now) {
    auto lock = store.lock();
    return write_device_row(lock.conn(), info, now);
}

bool device_known(const DeviceMap& devices, const std::string& id) { return devices.contains(id); }

// A revoked fingerprint and an unknown one both give an empty optional; an error means the query
// itself failed.
Result<std::optional<std::string>> device_for_cert(Store& store, std::string_view fingerprint) {
    auto lock = store.lock();
    auto stmt = lock->prepare("SELECT device_id FROM certs WHERE fingerprint = ?1 AND revoked = 0");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, fingerprint);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{stmt->column_text(0)};
}

Result<std::string> admit_pc(Hub& hub, const protocol::DeviceInfo& info, std::string_view csr_pem) {
    // Held through signing, saving and the map update, so two admissions cannot interleave.
    std::lock_guard admitting(admissions(hub).admitting_lock);
    auto cert_pem = security::issue_pc_certificate(hub.ca, csr_pem, info.id);
    if (!cert_pem) return fail(cert_pem.error().context("could not sign the certificate request"));
    auto der = security::load_certificate_pem(*cert_pem);
    if (!der) return fail(der.error());
    const auto fingerprint = security::cert_fingerprint(*der);
    const auto now = hub.now_ms();
    if (auto saved = record_admission(*hub.store, fingerprint, info, now); !saved) {
        return fail(saved.error().context("could not save the PC"));
    }
    std::optional<protocol::DeviceView> added;
    hub.devices.write([&](DeviceMap& devices) {
        // A PC already in the map keeps its record as it is, and added stays empty, so nothing is
        // announced.
        if (device_known(devices, info.id)) return;
        DeviceRecord record;
        record.view = device_from_info(info, now);
        record.view.presence = protocol::Presence::offline;
        record.mac = info.mac;
        // Copied before the record is moved into the map; the event is sent after the write call
        // has returned.
        added = record.view;
        put_device(devices, std::move(record));
    });
    if (added) broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(*added)}});
    return *cert_pem;
}

Admissions& admissions(Hub& hub) {
    return hub.admissions.get([] { return std::make_shared<Admissions>(); });
}

}  // namespace kiv::hub
