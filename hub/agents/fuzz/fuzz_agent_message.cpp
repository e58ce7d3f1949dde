// Text frames from a connected PC, as its session takes them: any bytes go
// through the strict reader and, when they read, are handled for an online
// PC and for an id the hub does not know. A refused frame changes nothing;
// a handled one never drops the PC, its link or adds a PC.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "kiv/hub/agents/agent_messages.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/protocol/agent_message.hpp"

namespace {

using namespace kiv;

constexpr const char* pc_id = "pc-1";

struct FuzzHub {
    boost::asio::io_context io;
    std::shared_ptr<hub::Hub> hub;

    FuzzHub() {
        auto opened = hub::open_hub(hub::HubConfig{});
        if (!opened) std::abort();
        hub = *opened;
        hub::DeviceRecord record;
        record.view = hub::device_from_info(
            protocol::DeviceInfo{pc_id, "host-1", "Debian 12", "1.0.0", std::nullopt, std::nullopt}, hub->now_ms());
        record.view.presence = protocol::Presence::online;
        hub::AgentLink link;
        link.connection = hub->connection_counter.fetch_add(1);
        link.outgoing = std::make_shared<hub::BoundedQueue<protocol::HubMessage>>(io.get_executor(), hub::agent_queue_capacity);
        record.link = std::move(link);
        hub->devices.put(std::move(record));
    }

    protocol::DeviceView view() {
        const auto devices_now = hub->devices.read([](const hub::DeviceMap& map) { return map; });
        if (devices_now.size() != 1) std::abort();
        const auto& record = devices_now.at(pc_id);
        if (!record.link || record.view.presence != protocol::Presence::online) std::abort();
        return record.view;
    }
};

FuzzHub& fuzz_hub() {
    static FuzzHub* instance = new FuzzHub();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& f = fuzz_hub();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto before = f.view();
    auto message = protocol::parse_agent_message(text);
    if (!message) {
        if (!(f.view() == before)) std::abort();
        return 0;
    }
    hub::handle_agent_message(*f.hub, pc_id, *message);
    hub::handle_agent_message(*f.hub, "pc-unknown", *message);
    const auto after = f.view();
    if (auto* state = std::get_if<protocol::AgentMessage::State>(&message->value)) {
        if (after.locked != state->state.locked || after.blocked != state->state.blocked) std::abort();
    }
    if (std::holds_alternative<protocol::AgentMessage::HandLowered>(message->value) && after.hand) std::abort();
    if (std::holds_alternative<protocol::AgentMessage::HandRaised>(message->value) && !after.hand) std::abort();
    return 0;
}
