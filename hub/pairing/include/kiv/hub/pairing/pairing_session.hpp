#pragma once

// GET "/pair" on the PC listener and its session: a new PC proves the Add
// PCs code through the key exchange without sending it, sends a certificate
// request bound to the exchange, waits for an admin (or the development
// window) and receives its certificate.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/net/websocket.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::size_t pair_message_max = 65'536;
inline constexpr std::size_t pake_hex_max = 8'192;

// The session's deadlines; tests shorten them.
struct PairingTimes {
    std::chrono::milliseconds start{10'000};
    std::chrono::milliseconds csr{30'000};
    std::chrono::milliseconds approval{600'000};
};

// Protocol 1, a pake of even-length hex text of at most 8,192 characters,
// a device id of 1 to 64 allowed characters.
bool start_is_valid(const protocol::PairRequest::Start& start);

// The DER of the first "CERTIFICATE REQUEST" section: what the tag covers and
// the only request the hub keeps, so a section placed in front of it under
// another label is never what gets signed.
std::optional<security::Der> tagged_request_der(std::string_view csr_pem);

RouteHandler pair_route(std::shared_ptr<Hub> hub, PairingTimes times = {});

boost::asio::awaitable<void> pairing_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                             boost::asio::ip::address addr, PairingTimes times = {});

}  // namespace kiv::hub
