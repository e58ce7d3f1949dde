/*
 * Carries out the admin's pairing actions on the shared pairing state. Each handler changes that
 * state in a short write under the pairing lock and leaves admitting, answering, auditing and
 * broadcasting until the write is over; broadcasting takes the same lock again to build its view.
 */
#include "kiv/hub/pairing/pairing_requests.hpp"

#include <mutex>

#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_window.hpp"

namespace kiv::hub {

void handle_open_pairing(Hub& hub) {
    // Drawn before the lock: the random source may block for a moment.
    auto code = draw_pairing_code();
    const auto now = hub.now_ms();
    pairing_desk(hub).pairing.write([&](PairingState& pairing) {
        // Opening again replaces the code and starts a full ten minutes: at 1,000,000 ms the new
        // window expires at 1,600,000.
        pairing.window = PairingWindow{std::move(code), now + pairing_window_ms, 0, false, 0};
    });
    broadcast_pairing(hub);
}

void handle_close_pairing(Hub& hub) {
    pairing_desk(hub).pairing.write([](PairingState& pairing) {
        // Only the window goes. PCs already in the waiting list stay there and can still be
        // answered.
        if (pairing.window && !pairing.window->approves_by_itself) pairing.window.reset();
    });
    broadcast_pairing(hub);
}

std::optional<std::string> handle_approve_pairing(Hub& hub, std::string_view actor, const std::string& pairing_id) {
    // Taking the PC out under the lock settles a race: when two admins answer the same PC, the
    // second finds no entry and gets the refusal text.
    auto pc = pairing_desk(hub).pairing.write([&](PairingState& pairing) { return take_pairing_request(pairing, pairing_id); });
    if (!pc) return std::string(no_longer_waiting_text);
    auto admitted = admit_pc(hub, pc->info, pc->csr_pem);
    std::optional<std::string> refusal;
    if (admitted) {
        answer_pairing(pc->answer, PairingDecision{std::move(*admitted), std::nullopt});
    } else {
        refusal = admitted.error().full_text();
        answer_pairing(pc->answer, PairingDecision{std::nullopt, *refusal});
    }
    // A failed admission is audited too, with 0 instead of 1 as the last count.
    append_audit(hub, actor, "pair", pc->view.hostname, 1, refusal ? 0 : 1, std::nullopt);
    broadcast_pairing(hub);
    return refusal;
}

std::optional<std::string> handle_reject_pairing(Hub& hub, std::string_view actor, const std::string& pairing_id) {
    auto pc = pairing_desk(hub).pairing.write([&](PairingState& pairing) { return take_pairing_request(pairing, pairing_id); });
    if (!pc) return std::string(no_longer_waiting_text);
    answer_pairing(pc->answer, PairingDecision{std::nullopt, std::string(declined_text)});
    append_audit(hub, actor, "pair_reject", pc->view.hostname, 1, 0, std::nullopt);
    broadcast_pairing(hub);
    return std::nullopt;
}

}  // namespace kiv::hub
