/*
 * Connects this computer's loopback address to a lab hub elsewhere. One coroutine loads the pins,
 * probes the hub until a lab answers, and compares that lab with the pins; only a lab that passes
 * gets a listener, whose accept loop then runs as a separate detached coroutine. Progress and the
 * final outcome are published through the shared link. Failed probes are retried without limit,
 * while unreadable pins, a lab that is not the pinned one and a listener that cannot start end the
 * task.
 */
#include <kiv/console/bridge_task.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <kiv/bridge/probe_hub.hpp>
#include <kiv/bridge/relay.hpp>
#include <kiv/console/pins.hpp>
#include <kiv/console/remote.hpp>

namespace kiv::console {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion errors arrive as a value in the result tuple instead of being thrown into the
// coroutine.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The wait's result is dropped, so a cancelled timer merely ends the pause early.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(as_result);
}

// Owns the listener for the life of the process.
asio::awaitable<void> serve_consoles(std::shared_ptr<tcp::acceptor> listener, std::string hub,
                                     security::TlsConfig relay_config, bridge::HubLimits limits) {
    bridge::RelayOptions options;
    options.limits = limits;
    // The accept loop gets a plain reference to the acceptor; the shared pointer in this
    // coroutine's frame keeps it alive meanwhile.
    co_await bridge::accept_consoles(*listener, bridge::ConsoleSlots::make(), std::move(hub), std::move(relay_config),
                                     std::move(options));
}

// After the lab was judged trusted: loopback check, relay configuration,
// listener, accept loop. The endpoint it listens on, or why not.
asio::awaitable<kiv::Result<tcp::endpoint>> start_bridge(const std::string& hub, const SocketAddress& bind,
                                                         const bridge::ProbedLab& lab, const BridgeOptions& options) {
    // Checked before anything is opened, so a bind address other machines could reach never gets a
    // listener.
    if (!is_loopback_bind(bind)) co_return kiv::fail(std::string(bridge_loopback_only_text) + bind.text());
    auto relay_config = security::client_config_for_lab(lab.ca_pem);
    if (!relay_config) co_return kiv::fail(relay_config.error());
    auto listener = co_await listen_for_consoles(bind, options.listen_retry_every, options.listen_retry_for);
    if (!listener) co_return kiv::fail(listener.error());
    boost::system::error_code ignored;
    // Read while the listener is still held here, as the next statement moves it away. For a bind
    // to port 0 this gives the port the system chose.
    const auto endpoint = (*listener)->local_endpoint(ignored);
    // Detached, so the accept loop outlives this call; it therefore takes the hub, the TLS
    // configuration and the listener by value.
    asio::co_spawn(co_await asio::this_coro::executor,
                   serve_consoles(std::move(*listener), hub, std::move(*relay_config), options.limits), asio::detached);
    co_return endpoint;
}

}  // namespace

bool is_loopback_bind(const SocketAddress& bind) {
    boost::system::error_code failure;
    const auto address = asio::ip::make_address(bind.host, failure);
    if (failure) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<kiv::Result<std::shared_ptr<tcp::acceptor>>> listen_for_consoles(SocketAddress bind,
                                                                                 std::chrono::milliseconds retry_every,
                                                                                 std::chrono::milliseconds retry_for) {
    const auto context = "could not listen on " + bind.text() + " (is a hub or another bridge running?)";
    boost::system::error_code failure;
    const auto address = asio::ip::make_address(bind.host, failure);
    if (failure) co_return kiv::fail(kiv::Error(failure.message()).context(context));
    const tcp::endpoint endpoint(address, bind.port);
    const auto give_up = std::chrono::steady_clock::now() + retry_for;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each round starts with a new acceptor, because a failed bind leaves the previous one
        // open.
        auto listener = std::make_shared<tcp::acceptor>(executor);
        listener->open(endpoint.protocol(), failure);
        if (!failure) listener->set_option(tcp::acceptor::reuse_address(true), failure);
        if (!failure) listener->bind(endpoint, failure);
        if (!failure) listener->listen(asio::socket_base::max_listen_connections, failure);
        if (!failure) co_return listener;
        // Only an address in use is worth waiting for, and only if the next try still falls within
        // the limit. With retry_for 1000 ms and retry_every 300 ms, tries come at about 0, 300,
        // 600 and 900 ms; after the last, 900 + 300 exceeds 1000 and the error is returned.
        if (failure != asio::error::address_in_use || std::chrono::steady_clock::now() + retry_every > give_up) {
            co_return kiv::fail(kiv::Error(failure.message()).context(context));
        }
        listener.reset();
        co_await pause(retry_every);
    }
}

// Parameters are taken by value because the coroutine outlives the caller that spawned it.
asio::awaitable<void> bridge_task(std::string hub, SocketAddress bind, std::shared_ptr<SharedLabLink> link,
                                  EnvLookup env, BridgeOptions options) {
    const auto& log = remote_logger();
    link->set(link::Connecting{hub});
    for (;;) {
        // Loaded again in every round, so pins that change while the hub is unreachable count at
        // the next attempt.
        auto loaded = load_pins(env);
        if (!loaded) {
            // The same text the commands answer; the sign-in screen shows it.
            link->set(link::Failed{hub, loaded.error().detail});
            co_return;
        }
        auto probed = co_await bridge::probe_hub(hub, options.limits);
        if (!probed) {
            const auto text = probed.error().full_text();
            if (kiv::is_unreachable(probed.error())) {
                log.warn("lab hub at " + hub + " not reachable yet: " + text);
                link->set(link::Unreachable{hub});
            } else {
                log.warn("lab hub at " + hub + ": " + text);
                // Not final, unlike the other Failed states: the loop probes again after the pause
                // and may still reach Connected.
                link->set(link::Failed{hub, text});
            }
            // From the end of this attempt, not a fixed tick.
            co_await pause(options.retry_pause);
            continue;
        }

        // NotPinned and OtherLab stop here, before any listener exists. TrustedMoved updates the
        // pins and goes on; a remaining result goes straight to the bridge.
        const auto check = check_pins(loaded->pins, hub, *probed);
        if (std::holds_alternative<pin_check::NotPinned>(check)) {
            log.error("this computer does not trust the lab at " + hub + " (fingerprint " + probed->fingerprint + ")");
            link->set(link::NotTrusted{hub, probed->fingerprint});
            co_return;
        }
        if (const auto* other = std::get_if<pin_check::OtherLab>(&check)) {
            log.error(hub + " answers as another lab (fingerprint " + probed->fingerprint +
                      "), not the one this computer connected to there (" + other->expected + ")");
            link->set(link::OtherLab{hub, probed->fingerprint, other->expected});
            co_return;
        }
        if (std::holds_alternative<pin_check::TrustedMoved>(check)) {
            remember_lab(loaded->pins, hub, *probed);
            // Failing to save costs only the remembered address; the lab is already judged
            // trusted, so the bridge starts anyway.
            if (auto saved = save_pins(loaded->pins, loaded->path); !saved) {
                log.warn("could not remember the lab at " + hub + ": " + saved.error().full_text());
            }
        }

        auto started = co_await start_bridge(hub, bind, *probed, options);
        if (!started) {
            const auto text = started.error().full_text();
            log.error("bridge not started: " + text);
            link->set(link::Failed{hub, text});
            co_return;
        }
        if (options.listening) options.listening(*started);
        log.info("console bridged to " + hub, {{"lab", probed->fingerprint}});
        // Set after the listener is open, so whoever sees Connected can already reach the bridge's
        // port.
        link->set(link::Connected{hub, probed->fingerprint});
        co_return;
    }
}

void spawn_bridge_task(asio::any_io_executor runtime, std::string hub, SocketAddress bind,
                       std::shared_ptr<SharedLabLink> link) {
    asio::co_spawn(runtime, bridge_task(std::move(hub), std::move(bind), std::move(link), process_environment()),
                   asio::detached);
}

}  // namespace kiv::console
