#pragma once

// Remote mode's start: make sure the hub at the linked address is still the
// lab this computer pinned, then listen on this machine and relay every
// console to it. The link tells the sign-in screen how far it got.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <kiv/bridge/connect_hub.hpp>
#include <kiv/common/error.hpp>
#include <kiv/console/environment.hpp>
#include <kiv/console/lab_address.hpp>
#include <kiv/console/lab_link.hpp>

namespace kiv::console {

// The product uses the defaults; tests shorten them.
struct BridgeOptions {
    bridge::HubLimits limits;                             // the probe's and every relay's
    std::chrono::milliseconds retry_pause{std::chrono::seconds(5)};  // after a failed probe
    // A bind that finds the address in use is tried again this often, for
    // this long: a restart starts the new process before the old one ends.
    std::chrono::milliseconds listen_retry_every{100};
    std::chrono::milliseconds listen_retry_for{std::chrono::seconds(2)};
    // Test hook: where the bridge listens, once it does.
    std::function<void(const boost::asio::ip::tcp::endpoint&)> listening;
};

inline constexpr std::string_view bridge_loopback_only_text = "the bridge only listens on this machine (127.0.0.1), not ";

// 127/8 or exactly ::1.
bool is_loopback_bind(const SocketAddress& bind);

// Listens on the address, retrying while it is in use; the failure carries
// "could not listen on {} (is a hub or another bridge running?)".
boost::asio::awaitable<kiv::Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>>> listen_for_consoles(
    SocketAddress bind, std::chrono::milliseconds retry_every, std::chrono::milliseconds retry_for);

// Ends once the link is final; the listener it started keeps accepting for
// the life of the process. The pins are found through `env`.
boost::asio::awaitable<void> bridge_task(std::string hub, SocketAddress bind, std::shared_ptr<SharedLabLink> link,
                                         EnvLookup env, BridgeOptions options = {});

// bridge_task on the runtime with the process's environment, as the
// product's start_bridge does.
void spawn_bridge_task(boost::asio::any_io_executor runtime, std::string hub, SocketAddress bind,
                       std::shared_ptr<SharedLabLink> link);

}  // namespace kiv::console
