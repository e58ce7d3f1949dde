#include "kiv/hub/classroom/classroom_state.hpp"

namespace kiv::hub {

ClassroomState& classroom_state(Hub& hub) {
    return hub.classroom.get([] { return std::make_shared<ClassroomState>(); });
}

protocol::ConsoleEvent presenting_event(Hub& hub) {
    protocol::ConsoleEvent::Presenting event;
    classroom_state(hub).presentation.read([&](const std::optional<Presentation>& presentation) {
        if (!presentation) return;
        const auto& p = *presentation;
        // std::set keeps its ids sorted byte by byte already.
        event.presenting = protocol::PresentationView{p.by, p.mode, {p.targets.begin(), p.targets.end()}, p.since};
    });
    return {std::move(event)};
}

protocol::ConsoleEvent class_event(Hub& hub) {
    protocol::ConsoleEvent::Class event;
    classroom_state(hub).running_class.read([&](const std::optional<ClassState>& running) {
        if (running) event.class_view = running->view;
    });
    return {std::move(event)};
}

}  // namespace kiv::hub
