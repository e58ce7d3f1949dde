/*
 * Creates the pairing desk and reads its state for joins and consoles. No timer cleans up here: an
 * expired window goes when a join or a view looks at it, and PCs whose session has gone are
 * dropped by the view. That is why pairing_view takes the lock for writing.
 */
#include "kiv/hub/pairing/pairing_state.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace kiv::hub {

PairingDesk& pairing_desk(Hub& hub) {
    return hub.pairing_desk.get([&hub] {
        auto desk = std::make_shared<PairingDesk>();
        if (hub.config.dev_pairing_code) {
            desk->pairing.write([&](PairingState& pairing) {
                pairing.window =
                    PairingWindow{*hub.config.dev_pairing_code, std::numeric_limits<std::uint64_t>::max(), 0, true};
            });
        }
        return desk;
    });
}

std::optional<PairingWindow> live_pairing_offer(PairingState& pairing, std::uint64_t now_ms) {
    if (!pairing.window) return std::nullopt;
    // The expiry moment itself is already too late: a window expiring at 600,000 is live at
    // 599,999 and cleared at 600,000.
    if (!pairing.window->approves_by_itself && now_ms >= pairing.window->expires_at) {
        pairing.window.reset();
        return std::nullopt;
    }
    return pairing.window;
}

protocol::PairingView pairing_view(Hub& hub) {
    protocol::PairingView view;
    const auto now = hub.now_ms();
    pairing_desk(hub).pairing.write([&](PairingState& pairing) {
        std::erase_if(pairing.waiting, [](const auto& entry) { return entry.second.answer.receiver_gone(); });
        if (auto offer = live_pairing_offer(pairing, now)) {
            view.code = offer->code;
            if (!offer->approves_by_itself) view.expires_at = offer->expires_at;
            view.failures = offer->failures;
        }
        for (const auto& [id, pc] : pairing.waiting) view.waiting.push_back(pc.view);
    });
    // The map yields PCs in order of id, so they are sorted by when they asked; equal times keep
    // the id order.
    std::stable_sort(view.waiting.begin(), view.waiting.end(),
                     [](const auto& a, const auto& b) { return a.asked_at < b.asked_at; });
    return view;
}

}  // namespace kiv::hub
