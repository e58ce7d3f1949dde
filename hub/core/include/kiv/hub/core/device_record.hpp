#pragma once

// A known PC as the hub holds it in its devices map: what consoles see of it,
// where it last connected from, its latest picture and, while its agent is
// connected, the live link to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/async/watch.hpp"
#include "kiv/protocol/device_view.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/hub_message.hpp"

namespace kiv::hub {

using Bytes = std::vector<std::uint8_t>;

// One PC picture on its way to consoles: the console-side thumbnail frame,
// shared rather than copied.
struct PcPicture {
    std::string device_id;
    std::shared_ptr<const Bytes> frame;
};

// The pictures a PC is asked to send; none means no pictures at all.
struct WatchWanted {
    protocol::ThumbnailWatch thumbnails;
    bool live = false;
    bool control = false;
    bool operator==(const WatchWanted&) const = default;
};

// What a connected PC is shown of the current presentation.
struct PresentationForPc {
    protocol::PresentMode mode = protocol::PresentMode::full_screen;
    std::shared_ptr<const Bytes> slide;
};

inline constexpr std::size_t agent_queue_capacity = 32;

// The live part of a device entry while its agent is connected.
struct AgentLink {
    std::uint64_t connection = 0;
    std::shared_ptr<BoundedQueue<protocol::HubMessage>> outgoing;
    std::shared_ptr<WatchSender<std::optional<WatchWanted>>> watch;
    std::shared_ptr<WatchSender<std::optional<PresentationForPc>>> presentation;
    std::set<std::string> features;

    // Without waiting: sent, full or closed.
    TrySend try_send(protocol::HubMessage message) const {
        return outgoing ? outgoing->try_send(std::move(message)) : TrySend::closed;
    }
};

struct DeviceRecord {
    protocol::DeviceView view;
    std::optional<boost::asio::ip::address> last_addr;
    // The network card address as the agent reported it, for wake-on-LAN.
    std::optional<std::string> mac;
    std::optional<PcPicture> picture;
    std::uint64_t picture_at = 0;
    std::optional<AgentLink> link;
};

using DeviceMap = std::map<std::string, DeviceRecord>;

// Inserts the entry under its id; the entry it replaced, if any.
std::optional<DeviceRecord> put_device(DeviceMap& devices, DeviceRecord record);

}  // namespace kiv::hub
