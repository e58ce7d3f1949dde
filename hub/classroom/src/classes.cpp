#include "kiv/hub/classroom/classes.hpp"

#include <mutex>

#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

ClassNameCheck check_class_name(std::string_view requested) {
    const auto valid = make_valid_utf8(requested);
    const auto trimmed = trim_white_space(valid);
    if (trimmed.empty()) return ClassNameCheck{std::string(default_class_name), std::nullopt};
    const auto points = code_points(trimmed);
    bool refused = points.size() > class_name_max;
    for (char32_t c : points) refused = refused || is_control(c);
    if (refused) return ClassNameCheck{std::nullopt, std::string(class_name_rule_text)};
    return ClassNameCheck{std::string(trimmed), std::nullopt};
}

std::optional<std::string> handle_start_class(Hub& hub, const std::string& actor, const std::string& account,
                                              std::string_view requested) {
    auto check = check_class_name(requested);
    if (!check.name) return check.error;
    ClassState state{protocol::ClassView{*check.name, account, hub.now_ms()}, actor};
    const bool started = hub.running_class.write([&](std::optional<ClassState>& running) {
        if (running) return false;
        // Saved under the lock so two starts cannot both write; a failed save
        // is only a warning and the class runs in memory.
        save_class(hub, state);
        running = state;
        return true;
    });
    if (!started) return std::string(class_running_text);
    // Teachers' watching takes effect: the PCs concerned get new settings.
    set_class_running(hub, true);
    append_audit(hub, actor, "start_class", current_lab_name(hub), 0, 0, state.view.name);
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Class{state.view}});
    return std::nullopt;
}

void handle_end_class(Hub& hub, const std::string& actor) {
    auto ended = hub.running_class.write([](std::optional<ClassState>& running) {
        auto taken = std::move(running);
        running.reset();
        return taken;
    });
    if (!ended) return;
    save_class(hub, std::nullopt);
    append_audit(hub, actor, "end_class", current_lab_name(hub), 0, 0, ended->view.name);
    // Teachers' watching stops counting and their Take Control ends, each
    // release audited after the end_class entry; class_ended broadcasts.
    set_class_running(hub, false);
    class_ended(hub, *ended, false);
}

void class_ended(Hub& hub, const ClassState& ended, bool by_itself) {
    if (by_itself) note_class_ended_by_itself(hub, ended);
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Class{std::nullopt}});
}

}  // namespace kiv::hub
