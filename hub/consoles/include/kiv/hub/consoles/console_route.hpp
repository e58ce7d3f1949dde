#pragma once

// GET "/console": admission of a console (valid upgrade, Origin, address
// slot, limits, sign-in deadline) and the hand-off of the upgraded
// connection to its session.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/net/address_slot.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "kiv/hub/net/http_server.hpp"

namespace kiv::hub {

// Durations the tests shorten.
struct ConsoleRouteTimes {
    std::chrono::milliseconds sign_in_deadline{console_sign_in_deadline};
    ConsoleTimes session;
};

// An Origin of visible ASCII only (bytes 0x20 to 0x7E) can be compared with
// the accepted ones; any other is refused.
bool origin_is_comparable(std::string_view origin);

RouteHandler console_route(std::shared_ptr<Hub> hub, ConsoleRouteTimes times = {});

// The task of an admitted connection; the slot is held until it ends.
boost::asio::awaitable<void> console_upgraded(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                              boost::asio::ip::tcp::endpoint peer, AddressSlot slot,
                                              std::optional<std::chrono::milliseconds> deadline, ConsoleTimes times);

}  // namespace kiv::hub
