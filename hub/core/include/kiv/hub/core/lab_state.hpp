#pragma once

// The record types behind the hub's other named locks. This layer holds
// their fields; the behaviour comes with the pairing, watching, presenting,
// sharing, update and usage code.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/async/semaphore.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/pairing.hpp"

namespace kiv::hub {

// The open "Add PCs" window.
struct PairingWindow {
    std::string code;
    std::uint64_t expires_at = 0;
    std::uint32_t failures = 0;
    bool approves_by_itself = false;  // development pairing only
    std::uint32_t pairing = 0;        // "/pair" sessions holding a place now
};

// An admin's answer to a waiting PC: its certificate, or the refusal text.
struct PairingDecision {
    std::optional<std::string> cert_pem;
    std::optional<std::string> refused;
};

struct WaitingPc {
    protocol::PairingRequestView view;
    protocol::DeviceInfo info;
    std::string csr_pem;
    OneshotSender<PairingDecision> answer;
};

struct PairingState {
    std::optional<PairingWindow> window;
    std::map<std::string, WaitingPc> waiting;  // pairing id -> PC
};

struct PendingCommand {
    std::string device_id;
    OneshotSender<protocol::CommandAck> ack;
};

// One console's watching state.
struct ConsoleWatch {
    bool admin = false;
    std::set<std::string> watched;
    std::optional<std::string> live;
};

struct ControlGrant {
    std::uint64_t console_id = 0;
    std::string actor;  // the release is audited in this name
    std::string by;     // the account name shown as the PC's controlled_by
};

struct Watching {
    bool class_running = false;
    std::set<std::uint64_t> audited;  // admins audited for watching outside a class
    std::map<std::uint64_t, ConsoleWatch> consoles;
    std::map<std::string, ControlGrant> grants;  // device id -> holder
};

struct Presentation {
    std::uint64_t console_id = 0;
    std::string by;
    std::string actor;  // the presenter's actor text, for the audit trail
    protocol::PresentMode mode = protocol::PresentMode::full_screen;
    std::set<std::string> targets;  // empty: every PC
    std::uint64_t since = 0;
    std::shared_ptr<const Bytes> slide;
    std::uint32_t slide_sequence = 0;
    std::uint64_t slide_at = 0;  // 0 until this record accepts a slide
};

struct ShareFile {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};

// The file of a share now uploading, with its running SHA-256; defined by
// the share uploads.
struct UploadFile;

struct PendingShare {
    std::string id;
    std::uint64_t console_id = 0;
    std::string by;
    std::string actor;
    std::uint64_t at = 0;
    std::vector<ShareFile> files;
    std::optional<std::vector<std::string>> requested;
    std::optional<std::size_t> uploading;
    std::uint64_t received = 0;
    std::shared_ptr<UploadFile> open_file;
    bool uploaded = false;
    std::uint64_t uploaded_at = 0;
    std::uint64_t last_piece_at = 0;
    std::vector<protocol::ShareTarget> targets;
    std::optional<std::uint64_t> settled_at;
    bool audited = false;
    // Views taken of the share so far; each view carries its place.
    std::uint64_t views_taken = 0;
};

// The last view of a share sent to the consoles, with its place among the
// views taken of that share.
struct SentShareView {
    std::uint64_t number = 0;
    protocol::ShareView view;
};

// The offer made from one signed manifest. The package's bytes are not
// kept: downloads read the file again.
struct SignedUpdate {
    std::string name;
    std::string version;
    std::string arch;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
    std::string manifest;   // the manifest file's text exactly as read
    std::string signature;  // the signature file's text, trimmed
    std::filesystem::path package;
    bool talvek = false;  // signed with the built-in release key
};

// The update on offer and the number of the scan that stored it.
struct HeldUpdate {
    std::shared_ptr<const SignedUpdate> offer;
    std::uint64_t stored_scan = 0;
};

// Concurrent downloads of one route: global permits and one per PC.
struct DownloadLimiter {
    std::shared_ptr<Semaphore> global;
    struct PerPc {
        std::shared_ptr<Semaphore> one;
        std::size_t count = 0;
    };
    std::mutex mutex;
    std::map<std::string, PerPc> per_pc;
};

std::unique_ptr<DownloadLimiter> new_download_limiter(std::size_t global_permits = 8);

// Audit entries of one action on one day: how many, PCs reached, PCs that succeeded.
struct ActionCount {
    std::uint32_t times = 0, pcs = 0, ok = 0;
    bool operator==(const ActionCount&) const = default;
};

// The day's usage counters (local day "%Y-%m-%d").
struct StoredDay {
    std::string day;
    std::uint32_t minutes_on = 0, teacher_minutes = 0, busy_minutes = 0, pc_minutes = 0, student_minutes = 0;
    std::uint32_t peak_pcs = 0, peak_students = 0, pcs_used = 0, student_sessions = 0, hands = 0, hub_starts = 0;
    std::vector<std::uint32_t> hours = std::vector<std::uint32_t>(24, 0);
    std::map<std::string, std::uint32_t> programs;
    std::map<std::string, ActionCount> actions;  // filled by the report, never by counting
    bool operator==(const StoredDay&) const = default;
};

struct UsageDay {
    StoredDay day;
    std::set<std::string> pcs_used;
    // The user each PC reported last; lives as long as the hub, across days.
    std::unordered_map<std::string, std::optional<std::string>> last_user;
    std::uint32_t save_counter = 0;
};

}  // namespace kiv::hub
