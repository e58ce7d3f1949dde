#pragma once

// The command line of kiv-sim-agent: what to do (pair or run), where the hub
// is (loopback only: this is a test and load program), and how the
// simulated PCs behave.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/sim_agent/files_behaviour.hpp"
#include "kiv/sim_agent/followed_state.hpp"

namespace kiv::sim_agent {

enum class Mode { pair, run };

// How a PC answers the commands it receives.
enum class AckKind { now, late, never, fail };

struct AckBehaviour {
    AckKind kind = AckKind::now;
    std::uint32_t late_ms = 0;              // late
    std::optional<std::string> fail_text;   // fail: none means an ack without error
    bool operator==(const AckBehaviour&) const = default;
};

// "10%:never": that share of the PCs, counted from the first, answers so.
struct AckShare {
    unsigned percent = 0;
    AckBehaviour behaviour;
    bool operator==(const AckShare&) const = default;
};

enum class PictureFormat : std::uint8_t { jpeg = 1, webp = 2, png = 3 };

struct ThumbSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const ThumbSize&) const = default;
};

struct SimOptions {
    Mode mode = Mode::run;
    std::string hub_host;  // an IP literal on the loopback network
    std::uint16_t hub_port = 0;
    std::filesystem::path state_dir;  // one folder per PC inside
    unsigned count = 1;
    unsigned first = 1;
    std::string base = "pc";
    std::chrono::seconds duration{60};

    // pair
    std::string code;

    // run
    std::vector<std::string> features{"web", "power_countdown", "control"};
    bool send_mac = true;
    bool send_hardware = true;
    std::uint32_t state_every_ms = 1000;  // 0: only at connection and after a change
    std::vector<AckShare> ack_shares;
    AckBehaviour ack_rest;  // for the PCs no share claimed
    std::optional<std::uint32_t> hand_every_ms;
    std::optional<std::string> hand_note;
    std::optional<std::uint32_t> thumb_every_ms;  // set: ignore the hub's watch message
    std::optional<ThumbSize> thumb_size;
    std::optional<std::filesystem::path> picture_file;
    std::optional<std::uint32_t> picture_bytes;
    PictureFormat picture_format = PictureFormat::jpeg;
    std::optional<std::filesystem::path> events_file;
    bool reconnect = false;
    bool come_back_unlocked = false;
    bool come_back_open = false;
    bool stdin_commands = false;  // raise, lower and stop typed on standard input
    Abilities abilities;          // --can-control, --student-app, --user-admin
    // files mode (PCs whose features include "files")
    std::vector<FilesShare> files_shares;
    FilesBehaviour files_rest;                     // for the PCs no share claimed
    std::optional<std::uint32_t> files_retry_ms;   // drop-after: ask again after this pause
    std::optional<std::filesystem::path> files_dir;  // keep the bytes in <dir>/<pc>/<share>/<index>
    unsigned max_handshakes = 32;  // below the hub's 64 at once
    unsigned threads = 2;

    // updates
    std::optional<std::string> agent_version;  // the hello's; none: the simulator's own
    std::vector<std::vector<std::uint8_t>> update_keys;  // trusted Ed25519 public keys, 32 bytes each
    bool install_updates = false;  // after a good download, come back with the new version
};

// The arguments after the program's name. A refusal says what is wrong in
// words for the person at the terminal.
kiv::Result<SimOptions> parse_options(std::span<const std::string_view> args);

std::string usage_text();

// --agent-version, --trust-update-key and --install-updates.
kiv::Status apply_update_option(std::string_view name, std::string_view value, SimOptions& options);

// The behaviour of the PC at `index` (0 for the first of --count): the
// shares in the order given, each taking round(count × percent / 100) PCs,
// then the rest.
AckBehaviour ack_behaviour_for(const SimOptions& options, unsigned index);

// The files behaviour of the PC at `index`, shared out as --ack is.
FilesBehaviour files_behaviour_for(const SimOptions& options, unsigned index);

// "now", "late:250", "never", "fail", "fail:disk full".
std::string ack_behaviour_text(const AckBehaviour& behaviour);

// The address check on its own: an IP literal in 127.0.0.0/8 or ::1
// ("localhost" stands for 127.0.0.1). Names are never resolved.
kiv::Result<std::string> loopback_host(std::string_view host);

}  // namespace kiv::sim_agent
