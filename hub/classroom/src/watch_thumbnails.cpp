#include "kiv/hub/classroom/watch_thumbnails.hpp"

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/classroom/pc_pictures.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

std::set<std::string> watch_set_from(const std::vector<std::string>& devices) {
    std::set<std::string> wanted;
    std::size_t valid = 0;
    for (const auto& id : devices) {
        if (valid == watch_id_limit) break;
        if (!is_valid_pc_id(id)) continue;
        ++valid;
        wanted.insert(id);
    }
    return wanted;
}

std::vector<PcPicture> handle_watch(Hub& hub, std::uint64_t console_id, bool is_admin, const std::string& actor,
                                    const std::vector<std::string>& devices) {
    auto wanted = watch_set_from(devices);
    bool audit = false;
    auto newly_seen = recompute_watch_wanted(hub, console_id, [&](Watching& watching) {
        note_admin_console(watching, console_id, is_admin);
        if (wanted.empty()) {
            if (auto it = watching.consoles.find(console_id); it != watching.consoles.end()) it->second.watched.clear();
            return;
        }
        audit = is_admin && !watching.class_running && watching.audited.insert(console_id).second;
        watching.consoles[console_id].watched = std::move(wanted);
    });
    if (audit) append_audit(hub, actor, "watch_outside_class", watch_outside_class_targets, 0, 0, std::nullopt);
    return latest_pictures_for(hub, newly_seen);
}

}  // namespace kiv::hub
