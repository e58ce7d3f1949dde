#include "kiv/hub/agents/agent_messages.hpp"

#include <mutex>
#include <shared_mutex>

#include "kiv/common/log.hpp"
#include "kiv/hub/agents/command_table.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/usage/usage_counters.hpp"

namespace kiv::hub {

namespace {

const log::Logger& agent_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

bool consoles_listening(const Hub& hub) { return hub.events && hub.events->receiver_count() > 0; }

void send_device(Hub& hub, std::optional<protocol::DeviceView> view) {
    if (view) broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(*view)}});
}

void apply_state(Hub& hub, const std::string& device_id, const protocol::AgentState& state, std::uint64_t now) {
    std::optional<protocol::DeviceView> view;
    hub.devices.update(device_id, [&](DeviceRecord& record) {
        auto& v = record.view;
        v.user = state.user;
        v.app = state.app;
        v.locked = state.locked;
        v.cpu_percent = state.cpu_percent;
        v.mem_used_mb = state.mem_used_mb;
        v.mem_total_mb = state.mem_total_mb;
        v.student_app = state.student_app;
        v.internet_off = state.internet_off;
        v.blocked = state.blocked;
        v.can_control = state.can_control;
        v.user_admin = state.user_admin;
        if (state.power) {
            v.power = protocol::PowerPending{state.power->op, now + state.power->ms_left};
        } else {
            v.power.reset();
        }
        v.presence = protocol::Presence::online;
        v.last_seen = now;
        // With no console subscribed the event would be dropped, so the
        // copy is not made. Asked after the record changed: a console
        // that subscribes later reads this record in the snapshot it gets
        // after subscribing.
        if (consoles_listening(hub)) view = v;
    });
    send_device(hub, std::move(view));
    note_pc_user(hub, device_id, state.user);
}

void complete_ack(Hub& hub, const std::string& device_id, const protocol::CommandAck& ack) {
    std::optional<OneshotSender<protocol::CommandAck>> answer;
    bool other_pc = false;
    command_table(hub).pending_commands.write([&](auto& pending) {
        auto it = pending.find(ack.command_id);
        if (it == pending.end()) return;
        if (it->second.device_id == device_id) {
            answer.emplace(std::move(it->second.ack));
            pending.erase(it);
        } else {
            other_pc = true;
        }
    });
    if (answer) {
        // Handed over here: the one-shot only posts the waiter's wake-up
        // (never inline), so no trip through another thread is needed. A
        // waiter that already gave up drops it.
        answer->send(ack);
    } else if (other_pc) {
        agent_log().warn("ack for another PC's command ignored", {{"device", device_id}});
    } else {
        agent_log().debug("late or unknown ack ignored", {{"device", device_id}});
    }
}

void raise_hand(Hub& hub, const std::string& device_id, const std::optional<std::string>& note, std::uint64_t now) {
    agent_log().info("hand raised", {{"device", device_id}});
    std::optional<protocol::DeviceView> view;
    bool first_raise = false;
    const bool known = hub.devices.update(device_id, [&](DeviceRecord& record) {
        auto& v = record.view;
        first_raise = !v.hand;
        v.hand = protocol::HandRaise{note, v.hand ? v.hand->since : now};
        v.last_seen = now;
        view = v;
    });
    if (!known) return;
    send_device(hub, std::move(view));
    if (first_raise) count_usage_event(hub, UsageEvent::hand_raised);
}

void lower_hand(Hub& hub, const std::string& device_id, std::uint64_t now) {
    std::optional<protocol::DeviceView> view;
    const bool known = hub.devices.update(device_id, [&](DeviceRecord& record) {
        record.view.hand.reset();
        record.view.last_seen = now;
        view = record.view;
    });
    if (!known) return;
    send_device(hub, std::move(view));
}

}  // namespace

void clean_pc_texts(protocol::AgentMessage& message) {
    using M = protocol::AgentMessage;
    const auto clean = [](std::optional<std::string>& text) {
        if (text) *text = clean_pc_text(*text);
    };
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::Hello>) {
                clean_device_info(m.device);
            } else if constexpr (std::is_same_v<T, M::State>) {
                clean(m.state.user);
                clean(m.state.app);
                for (auto& site : m.state.blocked) site = clean_pc_text(site);
            } else if constexpr (std::is_same_v<T, M::Ack>) {
                clean(m.ack.error);
            } else if constexpr (std::is_same_v<T, M::HandRaised>) {
                clean(m.note);
            } else if constexpr (std::is_same_v<T, M::FilesStatus>) {
                clean(m.error);
            } else {
                // hand_lowered carries no text; renew only a certificate request.
            }
        },
        message.value);
}

std::optional<std::string> files_status_error(const protocol::AgentMessage::FilesStatus& status) {
    if (status.status != protocol::FileStatus::failed) return std::nullopt;
    if (!status.error) return std::string("failed");
    auto points = code_points(make_valid_utf8(*status.error));
    if (points.size() > 500) points.resize(500);
    return to_utf8(points);
}

void handle_agent_message(Hub& hub, const std::string& device_id, const protocol::AgentMessage& message) {
    const auto now = hub.now_ms();
    using M = protocol::AgentMessage;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::State>) {
                apply_state(hub, device_id, m.state, now);
            } else if constexpr (std::is_same_v<T, M::Ack>) {
                complete_ack(hub, device_id, m.ack);
            } else if constexpr (std::is_same_v<T, M::HandRaised>) {
                raise_hand(hub, device_id, m.note, now);
            } else if constexpr (std::is_same_v<T, M::HandLowered>) {
                lower_hand(hub, device_id, now);
            } else if constexpr (std::is_same_v<T, M::Hello>) {
                agent_log().warn("duplicate hello ignored", {{"device", device_id}});
            } else if constexpr (std::is_same_v<T, M::FilesStatus>) {
                if (m.status == protocol::FileStatus::sending) return;
                record_files_status(hub, device_id, m.share_id, m.status, files_status_error(m));
            } else {
                // renew is the session's own business.
            }
        },
        message.value);
}

}  // namespace kiv::hub
