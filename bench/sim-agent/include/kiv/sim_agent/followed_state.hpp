#pragma once

// What a simulated PC reports about itself: it follows the commands it
// carried out (an acknowledged lock reports locked true, internet and
// blocked sites likewise), and after a reconnection it may come back
// unlocked or open so that the hub has something to put back.

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/protocol/action.hpp"
#include "kiv/protocol/agent_message.hpp"

namespace kiv::sim_agent {

// How long a power action the PC was told to carry out counts down.
inline constexpr std::uint32_t power_countdown_ms = 60'000;

// What the PC says it can do; fixed for the whole run.
struct Abilities {
    bool can_control = false;  // Take Control works on it
    bool student_app = false;  // the student app runs for the logged-in user
    bool user_admin = false;   // that user is an administrator of the PC
    bool operator==(const Abilities&) const = default;
};

struct ComeBack {
    bool unlocked = false;
    bool open = false;  // internet on, nothing blocked
};

class FollowedState {
public:
    // number: the PC's number, which varies its load figures.
    explicit FollowedState(unsigned number, Abilities abilities = {});

    // Only for commands the PC acknowledged with ok.
    void carried_out(const protocol::Action& action, std::uint64_t now_ms);
    void reconnected(ComeBack come_back);

    protocol::AgentState report(std::uint64_t now_ms) const;

    bool locked() const { return locked_; }

private:
    unsigned number_;
    Abilities abilities_;
    bool locked_ = false;
    bool internet_off_ = false;
    std::vector<std::string> blocked_;
    std::optional<protocol::PowerAction> power_op_;
    std::uint64_t power_at_ = 0;
};

// Whether carrying the action out changes what the state reports.
bool changes_state(const protocol::Action& action);

}  // namespace kiv::sim_agent
