#pragma once

// The hub's side of one connected student PC, from the hello to the end of
// the connection: the hello checks, the welcome, registration as online, the
// outbound task, the receive loop, and the end steps that mark it offline
// unless a newer connection of the same PC took its place.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kiv/hub/async/read_pace.hpp"
#include "kiv/hub/async/watch.hpp"
#include "kiv/hub/core/device_record.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/net/websocket.hpp"
#include "kiv/protocol/agent_message.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::chrono::seconds hello_deadline{10};
inline constexpr std::string_view pc_removed_text = "This PC was removed from the lab.";

// Well above what an agent sends (its reports, acknowledgements and at
// most 20 pictures a second); a PC that sends more is read at this pace.
inline constexpr ReadPaceRate agent_read_pace{200, 1000};

struct AgentSessionTimes {
    std::chrono::milliseconds hello{hello_deadline};
    ReadPaceRate read_pace = agent_read_pace;
};

// The senders a registration puts into the PC's record.
struct AgentChannels {
    std::shared_ptr<AgentQueue> queue;
    std::shared_ptr<WatchSender<std::optional<WatchWanted>>> watch;
    std::shared_ptr<WatchSender<std::optional<PresentationForPc>>> presentation;
};

// The connection id, or none when the certificate was revoked meanwhile
// (the PC was removed from the lab while it connected).
std::optional<std::uint64_t> register_pc(Hub& hub, protocol::DeviceInfo info, const AgentChannels& channels,
                                         const boost::asio::ip::address& addr, protocol::FeatureSet features,
                                         const std::string& fingerprint);

boost::asio::awaitable<void> agent_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                           std::string device_id, std::string fingerprint,
                                           boost::asio::ip::address addr, AgentSessionTimes times = {});

}  // namespace kiv::hub
