#include "kiv/hub/classroom/classes.hpp"

#include <mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace {

// The hub's own target: the line of a class ended by itself is the hub's.
const kiv::log::Logger& hub_log() {
    static const kiv::log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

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
    const bool started = classroom_state(hub).running_class.write([&](std::optional<ClassState>& running) {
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
    auto ended = classroom_state(hub).running_class.write([](std::optional<ClassState>& running) {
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

void save_class(Hub& hub, const std::optional<ClassState>& state) {
    if (auto st = put_setting(*hub.store, "class", state ? write_class(*state) : std::string()); !st) {
        hub_log().warn("could not save the class", {{"error", st.error().full_text()}});
    }
}

// Teachers' watching has stopped counting before (set_class_running), or
// never counted (a stale class found at start).
void note_class_ended_by_itself(Hub& hub, const ClassState& ended) {
    hub_log().info(ended_by_itself, {{"class", ended.view.name}});
    append_audit(hub, hub_actor, "end_class", current_lab_name(hub), 0, 0,
                 ended.view.name + " \u00b7 " + std::string(ended_by_itself));
}

Result<std::optional<ClassState>> restore_class(Hub& hub) {
    auto saved = read_setting(*hub.store, "class");
    if (!saved) return fail(saved.error());
    if (!*saved) return std::optional<ClassState>{};
    auto state = read_class(**saved);
    if (!state) return std::optional<ClassState>{};
    if (age_ms(hub.now_ms(), state->view.since) >= class_limit_ms) return state;
    auto& classroom = classroom_state(hub);
    classroom.running_class.write([&](std::optional<ClassState>& running) { running = std::move(*state); });
    classroom.watching.write([](Watching& watching) { watching.class_running = true; });
    return std::optional<ClassState>{};
}

void end_stale_class(Hub& hub, const ClassState& stale) {
    (void)put_setting(*hub.store, "class", "");
    note_class_ended_by_itself(hub, stale);
}

}  // namespace kiv::hub
