/*
 * Holds the hub's shared operations: replacing device records, choosing the report URL, writing
 * audit entries and telling consoles about changes. Functions that alter stored state write to the
 * store first and then broadcast an event, so consoles hear of a change only after it was saved.
 * Sign-in follows that path from create_session through login_succeeded to broadcast_users.
 * Renaming the lab also reaches the network announcement and the connected PCs.
 */
#include "kiv/hub/core/hub.hpp"

#include <cstdlib>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/hub/core/core_texts.hpp"

#ifndef KIV_REPORT_HOST
// A build can define its own host; this value applies only when none is given.
#define KIV_REPORT_HOST "reports.talvek-kiv.org"
#endif

namespace kiv::hub {

namespace {

const kiv::log::Logger& hub_log() {
    static const kiv::log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

std::optional<DeviceRecord> put_device(DeviceMap& devices, DeviceRecord record) {
    std::optional<DeviceRecord> replaced;
    // Copied before the record is moved, because the insert needs the key separately.
    auto id = record.view.id;
    auto it = devices.find(id);
    if (it != devices.end()) {
        // The old record is handed to the caller rather than destroyed here, inside the map's
        // write access when called through the registry.
        replaced = std::move(it->second);
        it->second = std::move(record);
    } else {
        devices.emplace(std::move(id), std::move(record));
    }
    return replaced;
}

std::unique_ptr<DownloadLimiter> new_download_limiter(std::size_t global_permits) {
    auto limiter = std::make_unique<DownloadLimiter>();
    limiter->global = Semaphore::make(global_permits);
    return limiter;
}

std::string maker_report_url() { return std::string("https://") + KIV_REPORT_HOST + "/api/reports"; }

// Unset or invalid UTF-8 gives the default address; blank or "off" gives nullopt, meaning no
// report URL. Other text is returned trimmed, so " off " also yields nullopt.
std::optional<std::string> report_url_from(const std::optional<std::string>& value) {
    if (!value || make_valid_utf8(*value) != *value) return maker_report_url();
    const auto trimmed = std::string(trim_white_space(*value));
    if (trimmed.empty() || trimmed == "off") return std::nullopt;
    return trimmed;
}

std::optional<std::string> report_url_from_environment() {
    const char* value = std::getenv("KIV_REPORT_URL");
    return report_url_from(value ? std::optional<std::string>(value) : std::nullopt);
}

Hub::Hub(HubConfig cfg) : config(std::move(cfg)) {}

void append_audit(Hub& hub, std::string_view actor, std::string_view action, std::string_view targets,
                  std::uint32_t sent, std::uint32_t ok, std::optional<std::string> detail) {
    AuditRecord record{hub.now_ms(), std::string(actor), std::string(action), std::string(targets), sent, ok,
                       std::move(detail)};
    append_audit(*hub.store, std::move(record));
}

void prune_audit(Hub& hub) { prune_audit(*hub.store, hub.now_ms(), hub.config.audit_days); }

std::string current_lab_name(const Hub& hub) {
    return hub.lab_name.copy();
}

void broadcast_event(Hub& hub, protocol::ConsoleEvent event) {
    // Before open_hub creates the channel the pointer is null and the event is dropped.
    if (hub.events) hub.events->send(std::move(event));
}

protocol::ConsoleEvent users_event(Hub& hub) {
    auto accounts = list_accounts(*hub.store);
    if (!accounts) {
        hub_log().warn("could not read accounts", {{"error", accounts.error().full_text()}});
        // A failed read still produces an event, with an empty user list; only the log tells it
        // apart from a hub without accounts.
        return protocol::ConsoleEvent{protocol::ConsoleEvent::Users{}};
    }
    return protocol::ConsoleEvent{protocol::ConsoleEvent::Users{std::move(*accounts)}};
}

void broadcast_users(Hub& hub) { broadcast_event(hub, users_event(hub)); }

// A failed save is logged and skips the broadcast, but nothing is reported to the caller, so the
// sign-in still stands.
void login_succeeded(Hub& hub, std::string_view name) {
    if (auto st = record_last_login(*hub.store, name, hub.now_ms()); !st) {
        hub_log().warn("last login not saved", {{"error", st.error().full_text()}});
        return;
    }
    broadcast_users(hub);
}

protocol::AuthResult create_session(Hub& hub, const std::string& name, protocol::Role role) {
    protocol::AuthResult result;
    // The session exists before the login time is recorded, so a store error there does not cost
    // the user the token.
    result.token = hub.auth->create_session(name, role);
    login_succeeded(hub, name);
    result.ok = true;
    result.user = protocol::UserView{name, role};
    return result;
}

void audit_lockout(Hub& hub, std::string_view name, const boost::asio::ip::address& ip, std::uint64_t minutes) {
    append_audit(hub, "Login", "lockout", name, 0, 0, lockout_detail(ip, minutes));
}

// Returns nullopt on success and an error text on failure. The setting is stored first, so a
// failed save leaves the name in memory, the announcement and the PCs untouched.
std::optional<std::string> rename_lab(Hub& hub, const std::string& name) {
    if (!put_setting(*hub.store, "lab_name", name)) return std::string(lab_name_not_saved_text);
    hub.lab_name.write([&](std::string& lab_name) { lab_name = name; });
    // Runs only if an address was already announced; a rename does not start an announcement by
    // itself.
    if (auto announced = hub.announcement.announced_address()) {
        // The announcement carries the lab name: announce again under it.
        announce(hub.announcement, [&hub] { return current_lab_name(hub); },
                 security::cert_fingerprint(hub.ca.cert_der), *announced);
    }
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            // Known PCs without a connection stay in the map but have no link to send on.
            if (!record.link) continue;
            // A full or closed queue drops the welcome; the PC learns the name
            // at its next connection.
            record.link->try_send(protocol::HubMessage{
                protocol::HubMessage::Welcome{protocol::agent_protocol_version, name, hub.now_ms()}});
        }
    });
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Lab{name}});
    return std::nullopt;
}

// Builds a readable target list for at most ten ids, or the fallback when there are none. An
// unknown id appears as itself; a known PC shows its given name, else its hostname.
std::string describe_targets(const Hub& hub, const std::vector<std::string>& ids, std::string_view fallback) {
    if (ids.empty()) return std::string(fallback);
    std::vector<std::string> names;
    hub.devices.read([&](const DeviceMap& devices) {
        for (std::size_t i = 0; i < ids.size() && i < 10; ++i) {
            auto it = devices.find(ids[i]);
            if (it == devices.end()) {
                names.push_back(ids[i]);
            } else {
                names.push_back(it->second.view.name.value_or(it->second.view.hostname));
            }
        }
    });
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    // Twelve ids give ten names followed by ", … (+2)".
    if (ids.size() > 10) out += ", \u2026 (+" + std::to_string(ids.size() - 10) + ")";
    return out;
}

}  // namespace kiv::hub
