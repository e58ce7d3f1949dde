/*
 * Draws pairing codes, keeps the window's counts and passes answers to waiting sessions. A
 * successful join needs exactly one count_attempt_end, which PairingAttempt provides even when its
 * session leaves early. Functions given a PairingState rely on the caller's lock, while ending an
 * attempt and broadcasting take it themselves and must be called without it.
 */
#include "kiv/hub/pairing/pairing_window.hpp"

#include <mutex>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/security/random_bytes.hpp"

namespace kiv::hub {

namespace {

// The 4,294,000,000 values up to here hold each code 4,294 times; the 967,296 left above would
// favour codes below 967296.
constexpr std::uint32_t largest_fair_draw = 4'293'999'999;

}  // namespace

std::string pairing_code_from(const std::function<std::uint32_t()>& draw) {
    std::uint32_t value = draw();
    while (value > largest_fair_draw) value = draw();
    // A draw of 4,200,000,042 leaves 42, which is padded to "000042".
    std::string code = std::to_string(value % 1'000'000);
    return std::string(6 - code.size(), '0') + code;
}

std::string draw_pairing_code() {
    return pairing_code_from([] {
        const auto bytes = security::random_bytes<4>();
        return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
    });
}

tl::expected<std::string, std::string_view> join_pairing_window(PairingState& pairing, std::uint64_t now_ms) {
    if (!live_pairing_offer(pairing, now_ms)) return tl::unexpected(protocol::pairing_refusal::closed);
    // A reference to the stored window, because the offer returned above is a copy and counting in
    // it would be lost.
    auto& window = *pairing.window;
    if (window.pairing >= pairing_places) return tl::unexpected(protocol::pairing_refusal::too_many);
    ++window.pairing;
    return window.code;
}

void count_attempt_end(PairingState& pairing, bool right) {
    // The window may have been closed, expired or withdrawn since this session joined.
    if (!pairing.window) return;
    auto& window = *pairing.window;
    if (window.pairing > 0) --window.pairing;
    if (right || window.approves_by_itself) return;
    ++window.failures;
    if (window.failures > wrong_codes_allowed) pairing.window.reset();
}

void broadcast_pairing(Hub& hub) {
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Pairing{pairing_view(hub)}});
}

void PairingAttempt::end(bool right) {
    if (ended_) return;
    ended_ = true;
    pairing_desk(*hub_).pairing.write([&](PairingState& pairing) { count_attempt_end(pairing, right); });
    // A right end changes only the places held, which the view does not show.
    if (!right) broadcast_pairing(*hub_);
}

std::optional<WaitingPc> take_pairing_request(PairingState& pairing, const std::string& pairing_id) {
    // Extracting removes the entry even when its session has gone, so a stale one does not linger.
    auto node = pairing.waiting.extract(pairing_id);
    if (node.empty()) return std::nullopt;
    // A PC whose session has gone (timed out, hung up) is no longer waiting:
    // admitting it would record a certificate nobody received.
    if (node.mapped().answer.receiver_gone()) return std::nullopt;
    return std::move(node.mapped());
}

void answer_pairing(OneshotSender<PairingDecision>& answer, PairingDecision decision) {
    // A session that has gone hands the answer back; nobody is left to tell.
    (void)answer.send(std::move(decision));
}

}  // namespace kiv::hub
