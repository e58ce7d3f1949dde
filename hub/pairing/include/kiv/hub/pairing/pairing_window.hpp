#pragma once

// The rules of the Add PCs window as pairing sessions use it: joining takes
// one of ten places, each attempt ends once, right or wrong; the fifth wrong
// code withdraws the code. PCs that proved the code wait in the list until an
// admin's answer reaches them over their one-shot channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_texts.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::uint32_t pairing_places = 10;
inline constexpr std::uint32_t wrong_codes_allowed = 4;  // the fifth withdraws the code
inline constexpr std::uint64_t pairing_window_ms = 600'000;
inline constexpr std::string_view declined_text = "A lab admin declined this PC.";

// Six digits from uniformly drawn 32-bit values: values above 4,293,999,999
// are drawn again so that every code is equally likely.
std::string pairing_code_from(const std::function<std::uint32_t()>& draw);
// The same from the kernel's random source.
std::string draw_pairing_code();

// Takes a place and gives the window's code, or the refusal for the agent.
// The caller holds "pairing lock".
tl::expected<std::string, std::string_view> join_pairing_window(PairingState& pairing, std::uint64_t now_ms);

// Gives a place back (never below zero); a wrong code against a window that
// is not fixed counts, and the fifth removes the window. The caller holds
// "pairing lock".
void count_attempt_end(PairingState& pairing, bool right);

// The pairing view to every console (push tasks keep it for admins).
void broadcast_pairing(Hub& hub);

// One pairing session's attempt: ends exactly once, as a wrong code unless
// ended right before it goes.
class PairingAttempt {
public:
    explicit PairingAttempt(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
    PairingAttempt(const PairingAttempt&) = delete;
    PairingAttempt& operator=(const PairingAttempt&) = delete;
    ~PairingAttempt() { end(false); }

    void end(bool right);
    bool ended() const { return ended_; }

private:
    std::shared_ptr<Hub> hub_;
    bool ended_ = false;
};

// Removes the waiting PC and gives it back; none when no PC waits under the
// id or its session has gone. The caller holds "pairing lock".
std::optional<WaitingPc> take_pairing_request(PairingState& pairing, const std::string& pairing_id);

// Delivers the answer to the waiting session; dropped when it has gone.
void answer_pairing(OneshotSender<PairingDecision>& answer, PairingDecision decision);

}  // namespace kiv::hub
