/*
 * Keeps the state a simulated PC claims to be in and turns it into the reports sent to the hub.
 * carried_out() applies a command to the stored fields, reconnected() may clear some of them, and
 * report() combines them with made-up user and load figures. Time comes in as an argument, and
 * carried_out() and report() must be given the same clock.
 */
#include "kiv/sim_agent/followed_state.hpp"

#include <cstdio>
#include <type_traits>

namespace kiv::sim_agent {

FollowedState::FollowedState(unsigned number, Abilities abilities) : number_(number), abilities_(abilities) {}

void FollowedState::carried_out(const protocol::Action& action, std::uint64_t now_ms) {
    using A = protocol::Action;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, A::Lock>) {
                locked_ = true;
            } else if constexpr (std::is_same_v<T, A::Unlock>) {
                locked_ = false;
            } else if constexpr (std::is_same_v<T, A::Internet>) {
                internet_off_ = !value.on;
            } else if constexpr (std::is_same_v<T, A::BlockSites>) {
                // Replaces the whole list; sites from an earlier command are not kept.
                blocked_ = value.sites;
            } else if constexpr (std::is_same_v<T, A::Power>) {
                power_op_ = value.op;
                // A second power command replaces the first along with its countdown.
                power_at_ = now_ms + power_countdown_ms;
            } else if constexpr (std::is_same_v<T, A::CancelPower>) {
                power_op_.reset();
            }
        },
        action.value);
}

// Without flags the state survives the reconnection. A pending power countdown is kept in either
// case.
void FollowedState::reconnected(ComeBack come_back) {
    if (come_back.unlocked) locked_ = false;
    if (come_back.open) {
        internet_off_ = false;
        blocked_.clear();
    }
}

protocol::AgentState FollowedState::report(std::uint64_t now_ms) const {
    protocol::AgentState state;
    char user[24];
    std::snprintf(user, sizeof user, "student%03u", number_);
    state.user = user;
    state.app = "Notepad";
    state.locked = locked_;
    // Stays from 3 to 42 and moves with each second: PC 1 at 5,000 ms gives 3 + (7 + 5) % 40 = 15.
    state.cpu_percent = static_cast<float>(3 + (number_ * 7 + now_ms / 1000) % 40);
    state.mem_total_mb = 8192;
    // From 2048 to 3071, so below the total; PC 1 reports 2085.
    state.mem_used_mb = 2048 + (number_ * 37) % 1024;
    state.internet_off = internet_off_;
    state.blocked = blocked_;
    state.can_control = abilities_.can_control;
    state.student_app = abilities_.student_app;
    state.user_admin = abilities_.user_admin;
    // An expired countdown is left out although power_op_ is still set. The test also keeps the
    // subtraction from wrapping: due at 30,000 and asked at 12,000, it reports 18,000 ms left.
    if (power_op_ && now_ms < power_at_)
        state.power = protocol::PowerCountdown{*power_op_, static_cast<std::uint32_t>(power_at_ - now_ms)};
    return state;
}

// Names the same six actions that carried_out() handles, so a new branch there belongs here too.
bool changes_state(const protocol::Action& action) {
    using A = protocol::Action;
    return std::holds_alternative<A::Lock>(action.value) || std::holds_alternative<A::Unlock>(action.value) ||
           std::holds_alternative<A::Internet>(action.value) || std::holds_alternative<A::BlockSites>(action.value) ||
           std::holds_alternative<A::Power>(action.value) || std::holds_alternative<A::CancelPower>(action.value);
}

}  // namespace kiv::sim_agent
