#pragma once

// The state of a running hub, shared by reference counting: what every area
// reads, and a slot for each area's own. Each mutable part is a Guarded
// value behind its own named lock, held only for a short synchronous
// section, never across a co_await.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/net/address_slot.hpp"
#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/core/area_slot.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/auth.hpp"
#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/core/device_registry.hpp"
#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/discovery/discovery.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/core/store.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/room.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::hub {

using namespace std::chrono_literals;

inline constexpr std::size_t broadcast_capacity = 256;
inline constexpr std::size_t console_slot_limit = 8;

struct HubConfig {
    std::string lab_name = "Computer Lab 1";
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::string> console_origins;
    std::optional<std::string> dev_pairing_code;
    std::optional<std::filesystem::path> updates_dir;
    std::vector<std::string> update_keys;
    std::optional<std::string> report_url;
    // Extra trust for the report endpoint, only for in-process tests: the
    // programs trust the system store and nothing sets this.
    std::optional<std::filesystem::path> report_ca_file;
    std::chrono::nanoseconds command_timeout = 5s;
    std::chrono::nanoseconds silent_after = 15s;
    std::chrono::nanoseconds housekeeping_every = 2s;
    std::chrono::nanoseconds renew_after = 28'944'000s;
    std::chrono::nanoseconds usage_every = 60s;
    std::chrono::nanoseconds report_check_every = 3600s;
    std::chrono::nanoseconds report_every = 604'800s;
    std::optional<std::chrono::nanoseconds> liveness_every = 20s;
    boost::asio::ip::udp::endpoint wake_target{boost::asio::ip::address_v4::broadcast(), 9};
    std::uint32_t thumb_every_ms = 1000;
    std::uint16_t thumb_width = 480;
    std::uint32_t live_every_ms = 100;
    std::uint16_t live_width = 1280;
    std::uint32_t audit_days = 90;
    bool console_tls = false;
    bool allow_loopback_pcs = false;
    // Where time comes from; tests pass a ManualClock.
    std::shared_ptr<Clock> clock = system_clock();
};

// The maker's report endpoint, "https://{host}/api/reports".
std::string maker_report_url();
// KIV_REPORT_URL's rule: trimmed; "" or exactly "off" means none; unset or
// not valid UTF-8 means the maker's endpoint.
std::optional<std::string> report_url_from(const std::optional<std::string>& value);
std::optional<std::string> report_url_from_environment();

// The areas' own state, each kept in a slot of its own (AreaSlot): core
// names the types and never sees their fields.
struct ClassroomState;   // classroom: the class, watching and Take Control, the presentation
struct Admissions;       // agents: one admission of a PC at a time
struct CommandTable;     // agents: commands awaiting their acknowledgement
struct UpdateDownloads;  // agents: the update package's downloads
struct UpdateFolder;     // agents: the updates folder and the offer scanned from it
struct PairingDesk;      // pairing: the Add PCs window and the PCs waiting in it
struct ShareTable;       // shares: shares in flight, their views and downloads
struct UsageReporting;   // usage: whether a report is being sent
struct UsageCounters;    // usage: the day's usage counters

class Hub {
public:
    explicit Hub(HubConfig cfg);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    std::uint64_t now_ms() const { return config.clock->now_ms(); }

    // The members are destroyed from the last to the first: the store closes
    // first, then the sign-in sessions and the areas, the devices, the
    // channels, the announcement (withdrawn once the store is closed), and
    // last the pool that runs blocking work.
    HubConfig config;

    // Not a field of the lab: the pool where Argon2 and file reads run.
    // Shared with the runtime that serves the hub, which lets it finish
    // before it ends its contexts: a job's result never goes to a context
    // that is gone, and a last owner of the hub letting go on a pool thread
    // never destroys the pool there.
    std::shared_ptr<BlockingPool> blocking;

    Guarded<std::map<std::uint64_t, std::shared_ptr<UserSlot>>> consoles{LockRank::consoles, "consoles lock"};
    std::atomic<std::uint64_t> connection_counter{1};

    std::filesystem::path shares_dir;
    AreaSlot<ShareTable> shares;

    AreaSlot<UpdateDownloads> update_download_slots;
    AreaSlot<UpdateFolder> update_folder;

    AreaSlot<UsageCounters> usage;
    AreaSlot<UsageReporting> usage_reporting;

    std::shared_ptr<AddressSlotMap> console_slots;

    AreaSlot<ClassroomState> classroom;

    std::unique_ptr<BroadcastSender<PcPicture>> pictures;

    // The mDNS announcement of the PC listener, behind its "announcement lock".
    AnnouncementSlot announcement;

    Guarded<WebMap> web{LockRank::alone, "web lock"};
    Guarded<LockMap> locks{LockRank::alone, "locks lock"};
    SharedGuarded<protocol::Room> room{LockRank::room, "room lock"};
    SharedGuarded<std::string> lab_name{LockRank::alone, "lab name lock"};

    std::unique_ptr<BroadcastSender<protocol::ConsoleEvent>> events;

    AreaSlot<CommandTable> commands;

    DeviceRegistry devices;

    AreaSlot<Admissions> admissions;

    AreaSlot<PairingDesk> pairing_desk;

    security::LabCa ca;
    security::TlsConfig agent_tls;
    std::optional<security::TlsConfig> console_tls;
    std::unique_ptr<Auth> auth;

    std::unique_ptr<Store> store;
};

// Opens the data directory (or memory), the database and its migrations,
// the lab authority, a fresh server certificate and the saved lab state.
// Blocking jobs run on `blocking`, or on a pool of the hub's own when none.
Result<std::shared_ptr<Hub>> open_hub(HubConfig config, std::shared_ptr<BlockingPool> blocking = nullptr);

// Deletes audit entries older than the retention.
void prune_audit(Hub& hub);

// The one way to write the trail: the time is read before any lock.
void append_audit(Hub& hub, std::string_view actor, std::string_view action, std::string_view targets,
                  std::uint32_t sent, std::uint32_t ok, std::optional<std::string> detail);

std::string current_lab_name(const Hub& hub);

// Sends an event to every console listening now; nobody listening drops it.
void broadcast_event(Hub& hub, protocol::ConsoleEvent event);

protocol::ConsoleEvent users_event(Hub& hub);
void broadcast_users(Hub& hub);

// last_login now, then the account list to the consoles; a store failure is
// the warning "last login not saved".
void login_succeeded(Hub& hub, std::string_view name);

// A new session: token, login_succeeded, the successful answer.
protocol::AuthResult create_session(Hub& hub, const std::string& name, protocol::Role role);

void audit_lockout(Hub& hub, std::string_view name, const boost::asio::ip::address& ip, std::uint64_t minutes);

// None, or "Could not save the lab name.".
std::optional<std::string> rename_lab(Hub& hub, const std::string& name);

// "{first 10}, … (+{n})"; the fallback for no ids.
std::string describe_targets(const Hub& hub, const std::vector<std::string>& ids, std::string_view fallback);


}  // namespace kiv::hub
