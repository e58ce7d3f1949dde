#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"

#include <mutex>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/lab_views.hpp"

namespace kiv::hub {

namespace {

std::string mode_detail(protocol::PresentMode mode) {
    return mode == protocol::PresentMode::window ? "in a window" : "full screen";
}

void broadcast_nobody_presents(Hub& hub) {
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Presenting{std::nullopt}});
}

}  // namespace

std::optional<std::string> handle_present(Hub& hub, std::uint64_t console_id, const std::string& by,
                                          const std::string& actor, const std::vector<std::string>& targets,
                                          protocol::PresentMode mode) {
    if (targets.size() > present_targets_max) return std::string(present_targets_text);
    for (const auto& id : targets) {
        if (!is_valid_pc_id(id)) return std::string(present_targets_text);
    }
    const auto audit_targets = describe_targets(hub, targets, every_pc_text);
    const bool taken = classroom_state(hub).presentation.write([&](std::optional<Presentation>& presentation) {
        if (presentation && presentation->console_id != console_id) return false;
        Presentation record;
        record.console_id = console_id;
        record.by = by;
        record.actor = actor;
        record.mode = mode;
        record.targets = std::set<std::string>(targets.begin(), targets.end());
        record.since = hub.now_ms();
        if (presentation) {
            record.slide = presentation->slide;
            record.slide_sequence = presentation->slide_sequence;
        }
        std::optional<Presentation> next(std::move(record));
        // Under the lock, so a PC that connects now sees the same record.
        send_to_all_agents(hub, next);
        presentation = std::move(next);
        return true;
    });
    if (!taken) return std::string(another_presenter_text);
    append_audit(hub, actor, "present", audit_targets, 0, 0, mode_detail(mode));
    broadcast_event(hub, presenting_event(hub));
    return std::nullopt;
}

std::optional<std::string> handle_stop_presenting(Hub& hub, std::uint64_t console_id, bool is_admin,
                                                  const std::string& actor) {
    enum class Stop { nothing, refused, stopped };
    const auto stop = classroom_state(hub).presentation.write([&](std::optional<Presentation>& presentation) {
        if (!presentation) return Stop::nothing;
        if (!is_admin && presentation->console_id != console_id) return Stop::refused;
        presentation.reset();
        send_to_all_agents(hub, std::nullopt);
        return Stop::stopped;
    });
    if (stop == Stop::nothing) return std::nullopt;
    if (stop == Stop::refused) return std::string(only_presenter_stops_text);
    append_audit(hub, actor, "stop_presenting", every_pc_text, 0, 0, std::nullopt);
    broadcast_nobody_presents(hub);
    return std::nullopt;
}

void end_console_presentation(Hub& hub, std::uint64_t console_id) {
    // Taking the record out and telling the PCs happen under one hold, so
    // another console's present cannot land in between.
    auto ended = classroom_state(hub).presentation.write([&](std::optional<Presentation>& presentation) {
        std::optional<Presentation> taken;
        if (!presentation || presentation->console_id != console_id) return taken;
        taken = std::move(presentation);
        presentation.reset();
        send_to_all_agents(hub, std::nullopt);
        return taken;
    });
    if (!ended) return;
    append_audit(hub, ended->actor, "stop_presenting", every_pc_text, 0, 0, std::string(console_gone_detail));
    broadcast_nobody_presents(hub);
}

}  // namespace kiv::hub
