// The console bridge as a process of its own, for kiv-bench-load's bridged
// lock scenario: it probes the hub, relays every console that connects to
// the listen port, and runs until SIGTERM or SIGINT. Being alone in its
// process, its CPU time and resident memory are the bridge's own.
//
//   kiv-bench-bridge-relay --hub 127.0.0.1:PORT --listen PORT
//
// Prints "ready" on standard output once it accepts consoles.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "kiv/bridge/probe_hub.hpp"
#include "kiv/bridge/relay.hpp"
#include "kiv/common/log.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

[[noreturn]] void give_up(const std::string& why) {
    std::cerr << "kiv-bench-bridge-relay: " << why << std::endl;
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string hub;
    unsigned long listen_port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--hub") hub = argv[i + 1];
        else if (flag == "--listen") listen_port = std::strtoul(argv[i + 1], nullptr, 10);
        else give_up("unknown option " + flag);
    }
    if (hub.empty() || listen_port == 0 || listen_port > 65535)
        give_up("usage: kiv-bench-bridge-relay --hub HOST:PORT --listen PORT");
    kiv::log::init_logging(kiv::log::parse_filter("warn"));

    // A default thread pool, as the app's shared runtime that runs its bridge.
    asio::thread_pool pool;
    auto probed = asio::co_spawn(pool, kiv::bridge::probe_hub(hub), asio::use_future).get();
    if (!probed) give_up("probe: " + probed.error().full_text());
    auto relay_config = kiv::security::client_config_for_lab(probed->ca_pem);
    if (!relay_config) give_up("relay configuration: " + relay_config.error().full_text());

    boost::system::error_code failure;
    tcp::acceptor listener(pool);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(listen_port));
    if (listener.open(endpoint.protocol(), failure); !failure) listener.set_option(tcp::acceptor::reuse_address(true));
    if (!failure) listener.bind(endpoint, failure);
    if (!failure) listener.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) give_up("could not listen on port " + std::to_string(listen_port) + ": " + failure.message());
    asio::co_spawn(pool,
                   kiv::bridge::accept_consoles(listener, kiv::bridge::ConsoleSlots::make(), hub, *relay_config),
                   asio::detached);
    asio::signal_set stop(pool, SIGTERM, SIGINT);
    stop.async_wait([&](const boost::system::error_code&, int) { pool.stop(); });
    std::cout << "ready" << std::endl;
    pool.join();
    return 0;
}
