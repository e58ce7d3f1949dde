#pragma once

// A console's pairing requests (open, close, approve, reject), each answered
// with done.

#include "kiv/hub/core/console_request.hpp"

namespace kiv::hub {

boost::asio::awaitable<void> on_open_pairing(const Request& request, protocol::ConsoleMessage::OpenPairing& message);
boost::asio::awaitable<void> on_close_pairing(const Request& request, protocol::ConsoleMessage::ClosePairing& message);
boost::asio::awaitable<void> on_approve_pairing(const Request& request,
                                                protocol::ConsoleMessage::ApprovePairing& message);
boost::asio::awaitable<void> on_reject_pairing(const Request& request, protocol::ConsoleMessage::RejectPairing& message);

}  // namespace kiv::hub
