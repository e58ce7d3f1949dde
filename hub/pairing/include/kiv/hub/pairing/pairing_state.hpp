#pragma once

// The pairing window and the PCs waiting in it: the pairing area's own
// state, kept in the Hub's slot for it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/core/guarded.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/pairing.hpp"

namespace kiv::hub {

// The open "Add PCs" window.
struct PairingWindow {
    std::string code;
    std::uint64_t expires_at = 0;
    std::uint32_t failures = 0;
    bool approves_by_itself = false;  // development pairing only
    std::uint32_t pairing = 0;        // "/pair" sessions holding a place now
};

// An admin's answer to a waiting PC: its certificate, or the refusal text.
struct PairingDecision {
    std::optional<std::string> cert_pem;
    std::optional<std::string> refused;
};

struct WaitingPc {
    protocol::PairingRequestView view;
    protocol::DeviceInfo info;
    std::string csr_pem;
    OneshotSender<PairingDecision> answer;
};

struct PairingState {
    std::optional<PairingWindow> window;
    std::map<std::string, WaitingPc> waiting;  // pairing id -> PC
};

struct PairingDesk {
    Guarded<PairingState> pairing{LockRank::alone, "pairing lock"};
};

// Made on first use; a hub with a development code starts with its window
// open, never expiring.
PairingDesk& pairing_desk(Hub& hub);

// The open pairing window, if any; a window past its expiry is cleared here.
// The caller holds "pairing lock".
std::optional<PairingWindow> live_pairing_offer(PairingState& pairing, std::uint64_t now_ms);

protocol::PairingView pairing_view(Hub& hub);

}  // namespace kiv::hub
