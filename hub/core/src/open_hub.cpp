#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>

#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {

namespace fs = std::filesystem;

namespace {

const kiv::log::Logger& hub_log() {
    static const kiv::log::Logger logger{"kiv_hub"};
    return logger;
}

// Counts openings without a data directory, for the shares folder's name.
std::atomic<std::uint64_t> memory_openings{0};

// A private shares folder in the temporary directory. Made with an exclusive
// mkdir so that a folder another local user planted under the predictable
// name is never used; the next counter value is tried instead.
fs::path make_memory_shares_dir(std::uint64_t now_ms) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto counter = memory_openings.fetch_add(1);
        auto path = base / ("kiv-hub-shares-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms) + "-" +
                            std::to_string(counter));
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return path;  // cannot make it; the share code reports later
    }
    return base / "kiv-hub-shares-unavailable";
}

std::string column_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

Status check_column(const Statement& stmt, int index, const char* name, int wanted, bool nullable) {
    const int type = stmt.column_type(index);
    if (type == wanted || (nullable && type == SQLITE_NULL)) return ok();
    return fail("Invalid column type " + column_type_name(type) + " at index: " + std::to_string(index) +
                ", name: " + name);
}

// Straight into the map, in id order: each record is built in its own node
// and never moved, where a vector and then the map moved every record twice
// and touched twice the fresh memory, most of the start-up's work with
// 5,000 stored PCs.
Result<DeviceMap> load_devices(Store& store) {
    auto lock = store.lock();
    DeviceMap out;
    auto stmt = lock->prepare(
        "SELECT id, hostname, os, agent_version, mac, last_seen, hardware, name FROM devices ORDER BY id");
    if (!stmt) return fail(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        static const char* names[] = {"id", "hostname", "os", "agent_version", "mac", "last_seen", "hardware", "name"};
        for (int i = 0; i < 8; ++i) {
            const int wanted = i == 5 ? SQLITE_INTEGER : SQLITE_TEXT;
            const bool nullable = i == 4 || i == 6 || i == 7;
            if (auto st = check_column(*stmt, i, names[i], wanted, nullable); !st) return fail(st.error());
        }
        protocol::DeviceInfo info;
        info.id = stmt->column_text(0);
        info.hostname = stmt->column_text(1);
        info.os = stmt->column_text(2);
        info.agent_version = stmt->column_text(3);
        info.mac = stmt->column_optional_text(4);
        const auto last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(5), 0));
        if (auto hw = stmt->column_optional_text(6)) info.hardware = read_hardware_column(*hw);
        auto at = out.try_emplace(out.end(), info.id);
        DeviceRecord& record = at->second;
        record.view = device_from_info(info, last_seen);
        record.view.presence = protocol::Presence::offline;
        record.view.name = stmt->column_optional_text(7);
        record.mac = std::move(info.mac);
    }
    return out;
}

Result<security::LabCa> lab_authority(const HubConfig& config) {
    if (!config.data_dir) return security::create_lab_ca(config.lab_name);
    auto ca = security::load_or_create_lab_ca(*config.data_dir, config.lab_name);
    if (ca) return ca;
    if (auto incomplete = security::incomplete_lab_authority(ca.error())) {
        const std::string present(incomplete->present);
        const std::string missing(incomplete->missing);
        return fail("the lab authority is incomplete: " + present + " exists but " + missing + " does not; restore " +
                    missing + " from a backup, or move " + present +
                    " away to start a new lab (every PC must then pair again)");
    }
    // The security library words a key of another authority as a plain
    // message; the hub shows it as the certificate error it is.
    if (ca.error().full_text() == "ca.key does not belong to ca.crt") {
        return fail("certificate error: " + ca.error().full_text());
    }
    return ca;
}

}  // namespace

Result<std::shared_ptr<Hub>> open_hub(HubConfig config, std::shared_ptr<BlockingPool> blocking) {
    const auto& clock = *config.clock;

    // 1-5: paths, database, modes, migrations.
    fs::path shares_dir;
    if (config.data_dir) shares_dir = *config.data_dir / "shares";
    auto store = open_hub_store(config.data_dir);
    if (!store) return fail(store.error());

    // 10 runs beside 6-8: the known PCs are read on a thread of their own
    // while the authority, the certificate and TLS are made, which never
    // touch the database. A return before the result is taken waits for
    // the thread (the future's destructor), before the store closes.
    auto loading = std::async(std::launch::async, [&db = **store] { return load_devices(db); });

    // 6-8: the lab authority, a fresh server certificate, TLS.
    auto ca = lab_authority(config);
    if (!ca) return fail(ca.error());
    auto hub_cert = security::issue_hub_certificate(*ca);
    if (!hub_cert) return fail(hub_cert.error());
    auto agent_tls = security::agent_server_config(*ca, hub_cert->cert_pem, hub_cert->key_pem);
    if (!agent_tls) return fail(agent_tls.error());
    std::optional<security::TlsConfig> console_tls;
    if (config.console_tls) {
        auto made = security::console_server_config(*ca, hub_cert->cert_pem, hub_cert->key_pem);
        if (!made) return fail(made.error());
        console_tls = std::move(*made);
    }

    // 9
    hub_log().info("lab CA ready", {{"ca", security::cert_fingerprint(ca->cert_der)}});

    // 10: known PCs.
    auto devices = loading.get();
    if (!devices) return fail(devices.error());
    if (!devices->empty()) hub_log().info("loaded PCs from the database", {{"known", devices->size()}});

    // 13: saved state, in the order lab_name, room, locks, web (the class is
    // the classroom's start step).
    auto lab_name = read_setting(**store, "lab_name");
    if (!lab_name) return fail(lab_name.error());
    auto room = read_setting(**store, "room");
    if (!room) return fail(room.error());
    auto locks = read_setting(**store, "locks");
    if (!locks) return fail(locks.error());
    auto web = read_setting(**store, "web");
    if (!web) return fail(web.error());

    auto hub = std::make_shared<Hub>(std::move(config));
    Hub& h = *hub;
    h.store = std::move(*store);
    h.ca = std::move(*ca);
    h.agent_tls = std::move(*agent_tls);
    h.console_tls = std::move(console_tls);
    h.auth = std::make_unique<Auth>(h.config.clock);

    // 11: pairing.
    if (h.config.dev_pairing_code) {
        hub_log().warn("DEVELOPMENT pairing: fixed code, PCs approved automatically. Never use this in a school.");
    }

    h.devices.write([&](DeviceMap& map) { map = std::move(*devices); });

    // 12: channels.
    h.events = std::make_unique<BroadcastSender<protocol::ConsoleEvent>>(broadcast_capacity);
    h.pictures = std::make_unique<BroadcastSender<PcPicture>>(broadcast_capacity);

    h.lab_name.write([&](std::string& name) { name = *lab_name ? **lab_name : h.config.lab_name; });
    h.room.write([&](protocol::Room& plan) {
        plan = (*room ? read_room(**room) : std::nullopt).value_or(default_room());
    });
    if (*locks) h.locks.write([&](LockMap& map) { map = read_locks(**locks).value_or(LockMap{}); });
    if (*web) h.web.write([&](WebMap& map) { map = read_web(**web).value_or(WebMap{}); });

    // 15: the rest of the record.
    h.console_slots = AddressSlotMap::make();
    if (h.config.data_dir) {
        std::error_code ignored;
        fs::remove_all(shares_dir, ignored);
    } else {
        shares_dir = make_memory_shares_dir(clock.now_ms());
    }
    h.shares_dir = shares_dir;
    h.blocking = blocking ? std::move(blocking) : std::make_shared<BlockingPool>(4);
    // The stand-by hash is made now, off the start's path, so that the first
    // unknown name at sign-in costs one Argon2 run like any known one.
    boost::asio::post(h.blocking->executor(), [] { (void)standby_hash(); });

    return hub;
}

}  // namespace kiv::hub
