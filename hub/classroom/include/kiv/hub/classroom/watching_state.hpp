#pragma once

// The live classroom's watching state: which consoles want thumbnails of
// which PCs, which PC each shows full size, who holds Take Control, and the
// one procedure through which every change of it reaches the PCs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/hub/async/watch.hpp"
#include "kiv/hub/classroom/classroom_records.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

inline constexpr std::size_t watch_id_limit = 500;
// Who sees which PC: every rule below asks these, none restates them.

// A console counts while a class runs or while its latest request came from an admin.
bool console_counts(const Watching& watching, std::uint64_t console_id);

// The picture settings the PC must follow under this state; none means no
// pictures. Full size while a console that counts views it, thumbnails while
// one that counts watches it; control while a grant holds (its console shows
// the PC full size and counts). Called with "watching lock" held.
std::optional<WatchWanted> watch_wanted_for(const HubConfig& config, const Watching& watching,
                                            const std::string& device_id);
std::optional<WatchWanted> watch_wanted_for(const Hub& hub, const Watching& watching, const std::string& device_id);

// Whether the console may see the PC's pictures now: it watches the PC or
// views it full size, and it counts.
bool console_sees_pc(const Watching& watching, std::uint64_t console_id, const std::string& device_id);

// The PCs whose pictures go to the console: its watched set and its
// full-size PC while it counts, else none.
std::set<std::string> pcs_seen_by(const Watching& watching, std::uint64_t console_id);

// The same two rules asked of the hub's current state, each under "watching
// lock" for that call only.
std::optional<WatchWanted> watch_wanted_now(Hub& hub, const std::string& device_id);
bool console_sees_pc_now(Hub& hub, std::uint64_t console_id, const std::string& device_id);

using PrunedGrant = std::pair<std::string, ControlGrant>;  // device id, grant

// Takes out every grant whose console no longer shows that PC full size or
// no longer counts, and returns them.
std::vector<PrunedGrant> prune_controls(Watching& watching);

// Every PC id the state mentions: watched, shown full size, under control.
std::set<std::string> pcs_in_watching(const Watching& watching);

struct WatchChange {
    std::string device_id;
    std::optional<WatchWanted> wanted;
};

// The PC with its new settings when they differ between the two states.
std::optional<WatchChange> notify_watch_changes(const Hub& hub, const Watching& before, const Watching& after,
                                                const std::string& device_id);

void note_admin_console(Watching& watching, std::uint64_t console_id, bool is_admin);

// Replaces the PC's watch cell value; its outbound task then sends `watch`.
void set_watch_wanted(WatchSender<std::optional<WatchWanted>>& cell, std::optional<WatchWanted> value);

// One edit of the state, made under "watching lock".
using WatchingEdit = std::function<void(Watching&)>;

// Applies the edit, prunes grants that no longer hold, publishes only the
// PCs whose settings changed, then ends the pruned grants. With a console,
// returns the PCs that console newly sees. Takes "watching lock" and
// "devices lock" one after the other, never both.
std::vector<std::string> recompute_watch_wanted(Hub& hub, std::optional<std::uint64_t> console_id,
                                                const WatchingEdit& change);

// Take Control's device side, here because pruned grants end through it:
// clears controlled_by when it still names this grant, tells every console,
// and writes "release_control" in the grant's actor.
void end_control(Hub& hub, const std::string& device_id, const ControlGrant& grant);

// The class start (every console counts; the outside-class audit starts
// afresh) or its end (teachers' watching stops counting, their grants end).
void set_class_running(Hub& hub, bool running);

}  // namespace kiv::hub
