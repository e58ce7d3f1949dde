#pragma once

// The PC's side of "/pair": prove the 6-digit code through the key
// exchange, check that the authority the hub sends is the one it presented
// in TLS and is tagged with the exchange's key, send a certificate request
// with its tag, wait for a lab admin, check the issued certificate's tag and
// that it carries the PC's own key, and keep it in the PC's folder.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "kiv/common/error.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/sim_agent/event_log.hpp"
#include "kiv/sim_agent/hub_link.hpp"
#include "kiv/sim_agent/pc_folder.hpp"

namespace kiv::sim_agent {

// The hub sent refused; the error's root message is its reason.
inline constexpr kiv::ErrorKind pairing_refused_kind{"pairing_refused"};
// The hub's answers do not fit the code or its own TLS identity.
inline constexpr kiv::ErrorKind pairing_untrusted_kind{"pairing_untrusted"};

inline constexpr std::string_view too_many_pairing_text = "Too many PCs are pairing at once. Try again in a moment.";

struct PairingTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string code;
    std::chrono::steady_clock::time_point deadline;  // the whole pairing, retries included
};

// One attempt over one connection.
boost::asio::awaitable<kiv::Result<PcCredentials>> pair_once(const PairingTarget& target,
                                                             const protocol::DeviceInfo& device, HandshakeGate* gate,
                                                             EventLog& events);

// Attempts until paired, refused for another reason than the hub being busy
// (those are retried with a growing pause), or the deadline; then saves the
// credentials in `folder`.
boost::asio::awaitable<kiv::Status> pair_pc(const PairingTarget& target, const protocol::DeviceInfo& device,
                                            const std::filesystem::path& folder, HandshakeGate* gate,
                                            EventLog& events);

}  // namespace kiv::sim_agent
