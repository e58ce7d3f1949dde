#pragma once

// The only writer of a connected PC's socket after the welcome: queued
// messages in order, watch and present messages when the PC's two cells
// change, the latest slide, and the end of the connection when the PC is
// rejected or its record let go of this connection.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/async/notify.hpp"
#include "kiv/hub/async/watch.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub {

// Shared by a PC's session and its outbound task: either ending ends the
// other. The outbound task also has the PC's queue and cells ring
// session_notify, its one wake-up; session_done tells the session's end.
// The flags are plain: the session and its task run on one connection strand.
struct AgentLinkEnd {
    bool outbound_done = false;
    bool session_done = false;
    Notify outbound_notify;
    Notify session_notify;
};

// `linked` expires when the PC's record drops this connection's link (the
// watch cell's sender); from then on only a queued reject is written.

// None: nobody wants pictures.
protocol::HubMessage watch_message(const std::optional<WatchWanted>& wanted);

boost::asio::awaitable<void> agent_outbound(std::shared_ptr<AgentQueue> queue,
                                            WatchReceiver<std::optional<WatchWanted>> watch,
                                            WatchReceiver<std::optional<PresentationForPc>> presentation,
                                            std::shared_ptr<WebSocket> ws, std::shared_ptr<AgentLinkEnd> end,
                                            std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked);

}  // namespace kiv::hub
