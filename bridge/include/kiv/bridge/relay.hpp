#pragma once

// The consoles of this computer relayed, byte for byte, to the pinned lab's
// hub: an accept loop that hands each console a slot, and one relay per
// console with its own hub connection. The bridge reads nothing of what it
// relays (consoles carry PINs and tokens) and logs none of it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/bridge/connect_hub.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::bridge {

inline constexpr std::size_t console_slot_count = 16;
inline constexpr std::size_t relay_buffer_bytes = 8 * 1024;

inline constexpr std::string_view too_many_consoles_text = "too many consoles on this bridge; connection dropped";
inline constexpr std::string_view relay_refused_text = "hub refused or not the pinned lab: ";

class ConsoleSlots;

// One taken slot; given back when dropped, on every path of a relay.
class SlotPermit {
public:
    SlotPermit(SlotPermit&& other) noexcept : slots_(std::move(other.slots_)) {}
    SlotPermit& operator=(SlotPermit&&) = delete;
    SlotPermit(const SlotPermit&) = delete;
    ~SlotPermit();

private:
    friend class ConsoleSlots;
    explicit SlotPermit(std::shared_ptr<ConsoleSlots> slots) : slots_(std::move(slots)) {}
    std::shared_ptr<ConsoleSlots> slots_;
};

// A counting semaphore that is only ever tried, never waited on.
class ConsoleSlots : public std::enable_shared_from_this<ConsoleSlots> {
public:
    static std::shared_ptr<ConsoleSlots> make(std::size_t count = console_slot_count);
    std::optional<SlotPermit> try_take();
    std::size_t free() const { return free_.load(); }

private:
    friend class SlotPermit;
    explicit ConsoleSlots(std::size_t count) : free_(count) {}
    std::atomic<std::size_t> free_;
};

struct RelayOptions {
    HubLimits limits;
    std::chrono::milliseconds accept_pause{50};  // after a failed accept
    // Test hook: called with each failed accept, before the pause.
    std::function<void(const boost::system::error_code&)> accept_failed;
};

// Accepts until the listener is closed. Each console gets a strand of its
// own for both of its connections.
boost::asio::awaitable<void> accept_consoles(boost::asio::ip::tcp::acceptor& listener,
                                             std::shared_ptr<ConsoleSlots> slots, std::string linked_address,
                                             security::TlsConfig relay_config, RelayOptions options = {});

// Runs on the console socket's executor (a strand).
boost::asio::awaitable<void> relay_console(boost::asio::ip::tcp::socket console, std::string from, SlotPermit slot,
                                           std::string linked_address, security::TlsConfig relay_config,
                                           HubLimits limits = {});

// 127.0.0.1:5 or [::1]:5, as the log writes a peer.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kiv::bridge
