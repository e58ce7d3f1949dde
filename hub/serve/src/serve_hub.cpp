/*
 * Binds the console and PC listeners, opens the hub's data and serves both listeners until both
 * servers have ended. The whole path is start_hub: it refuses a plain console off loopback, binds
 * both addresses with retries, opens and announces the hub, then hands hub and acceptors to
 * serve_hub. That moves the work to a strand of its own, where serve_on_strand starts the
 * background tasks and runs the two servers, each with its own subscription to one shutdown
 * sender. The embedded functions only fill in the options and wording from the environment and
 * defaults.
 */
#include "kiv/hub/serve/serve_hub.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/agents/agent_route.hpp"
#include "kiv/hub/background/background_tasks.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/discovery/discovery.hpp"
#include "kiv/hub/pairing/pairing_session.hpp"
#include "kiv/hub/serve/share_download_route.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/agents/update_download.hpp"
#include "kiv/hub/serve/open_lab_hub.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Stands in for a caller's shutdown sender: the parameter lives in the coroutine's frame, so the
// sender exists as long as this wait, and a timer set to the largest time point does not expire.
asio::awaitable<void> hold_forever(std::shared_ptr<ShutdownSender> sender) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// An unset variable and one that is not valid UTF-8 both give nullopt; a caller that must tell
// them apart has to ask getenv itself, as embedded_hub_config does.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (make_valid_utf8(text) != text) return std::nullopt;
    return text;
}

struct HostPort {
    std::string host;
    std::string port;
};

// Takes "[::1]:7400" apart into "::1" and "7400": the bracket closes at index 4, so the host is
// the 3 characters from index 1 and the port starts at index 6. The port may come back empty or
// not a number; bind_listener checks that.
std::optional<HostPort> split_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        return HostPort{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = text.substr(0, colon);
    // An IPv6 address without brackets is refused, since in "::1:7400" the last colon could belong
    // to the address or to the port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

Result<TcpAcceptorPtr> bind_endpoint(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    // Each step runs only while ec is clear, so the error reported is that of the first step that
    // failed. An acceptor that failed is closed when its unique_ptr goes.
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Has to be set before bind. On POSIX systems it lets a restarted hub take the port while old
    // connections of it still sit in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // The kind is what bind_listener_retrying looks for; every other failure is final at once.
    if (ec == asio::error::address_in_use) return fail(ec.message(), address_in_use_kind);
    if (ec) return fail(ec.message());
    return acceptor;
}

// Judges the address actually bound, so it also covers host names. An address that can't be read
// counts as not local, which leads to a refusal rather than to an open console.
bool is_local_listener(const tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    return !ec && is_loopback_address(unmapped(local.address()));
}

// An IP literal off loopback is refused before its port is even tried.
bool names_a_network_address(std::string_view address_text) {
    auto parts = split_address(address_text);
    // Malformed text and host names give false here and are settled later: the first fails in
    // bind_listener, the second is checked by is_local_listener once bound.
    if (!parts) return false;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(parts->host, ec);
    return !ec && !is_loopback_address(unmapped(literal));
}

// PINs and session tokens would cross the network in clear.
void refuse_plain_console(const log::Logger& log, const StartOptions& options, const StartVoice& voice) {
    const auto text = voice.name + " not started on " + options.console_bind +
                      ": the console listener would be reachable from other computers without TLS; " +
                      voice.plain_console_advice;
    // The same flag that decides which address is named also sets the level: an error when true, a
    // warning when false.
    voice.name_failed_address ? log.error(text) : log.warn(text);
}

}  // namespace

Result<TcpAcceptorPtr> bind_listener(const asio::any_io_executor& executor, std::string_view address_text) {
    auto parts = split_address(address_text);
    if (!parts || parts->port.empty()) return fail("not a host and port");
    boost::system::error_code ec;
    // An IP literal is bound directly, without the resolver; anything else is taken as a host
    // name.
    if (auto literal = asio::ip::make_address(parts->host, ec); !ec) {
        int port = 0;
        for (char c : parts->port) {
            // The range check before each further digit keeps port from overflowing, as it never
            // grows past 655359. "700000" is refused here at its sixth digit, when port is already
            // 70000; "70000" has no further digit and is caught after the loop.
            if (c < '0' || c > '9' || port > 65535) return fail("not a port number");
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return fail("not a port number");
        return bind_endpoint(executor, tcp::endpoint(literal, static_cast<unsigned short>(port)));
    }
    tcp::resolver resolver(executor);
    // With numeric_service the port must be a number here too; a service name such as "http" is an
    // error.
    auto results = resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    std::optional<Error> last;
    for (const auto& entry : results) {
        auto bound = bind_endpoint(executor, entry.endpoint());
        if (bound) return bound;
        // Only the last address's error is kept, and its kind alone decides whether
        // bind_listener_retrying tries the whole list again.
        last = bound.error();
    }
    if (last) return tl::unexpected(*last);
    return fail("could not resolve to any address");
}

asio::awaitable<Result<TcpAcceptorPtr>> bind_listener_retrying(asio::any_io_executor executor,
                                                               std::string address_text, BindRetry retry) {
    const auto give_up = std::chrono::steady_clock::now() + retry.at_most;
    for (;;) {
        auto bound = bind_listener(executor, address_text);
        // Gives up when the next pause would end past the limit, not when the limit has passed:
        // with 100 ms and 2 s, a failure at 1.95 s is returned, as the next try would come at 2.05
        // s.
        if (bound || !bound.error().has_kind(address_in_use_kind) ||
            std::chrono::steady_clock::now() + retry.every > give_up) {
            co_return bound;
        }
        // The pause runs on the coroutine's own executor; `executor` is only where the acceptor
        // will live and may belong to another context.
        asio::steady_timer pause(co_await asio::this_coro::executor, retry.every);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The two listeners get separate routers so that neither offers the other's routes; only /health
// is on both.
std::shared_ptr<Router> console_router(std::shared_ptr<Hub> hub, ConsoleRouteTimes times) {
    auto router = std::make_shared<Router>();
    router->get("/console", console_route(hub, times));
    router->get("/health", health);
    return router;
}

std::shared_ptr<Router> pc_router(std::shared_ptr<Hub> hub) {
    auto router = std::make_shared<Router>();
    router->get("/health", health);
    router->get("/agent", agent_route(hub));
    router->get("/pair", pair_route(hub));
    router->get("/share/{id}", share_download_route(hub));
    router->get("/update/{sha256}", update_download_request(hub));
    return router;
}

namespace {

// Runs on the strand serve_hub made. The background tasks start before the servers and are aborted
// after both have ended.
asio::awaitable<Status> serve_on_strand(std::shared_ptr<Hub> hub, TcpAcceptorPtr console, TcpAcceptorPtr pc,
                                        std::shared_ptr<ShutdownSender> shutdown, ServeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto housekeeping_task = start_task(ex, housekeeping(hub), "housekeeping");
    TaskHandle liveness_task;
    if (hub->config.liveness_every) {
        liveness_task = start_task(ex, liveness_sweep(*hub->config.liveness_every, hub), "liveness sweep");
    }
    // The hub pointer is reset before the serving starts; this second reference keeps the hub
    // alive for the usage flush at the end.
    auto kept = hub;
    auto usage_task = start_task(ex, usage_tick(hub), "usage tick");

    if (!shutdown) {
        shutdown = std::make_shared<ShutdownSender>(0);
        start_task(ex, hold_forever(shutdown), "shutdown signal");
    }
    // Both subscriptions must be taken before the reset below, which gives up this coroutine's
    // share of the sender. From then on the caller or hold_forever keeps it.
    auto console_shutdown = shutdown->subscribe();
    auto pc_shutdown = shutdown->subscribe();
    shutdown.reset();

    auto pc_listener = start_tls_listener(std::move(pc), hub->agent_tls, options.tls, options.pc_executors);
    if (!pc_listener) co_return fail(pc_listener.error());
    auto console_routes = console_router(hub, options.console);
    // The console server runs where its acceptor was bound: on a context of
    // its own in kiv-hub, so PC traffic never queues ahead of its writes.
    auto console_strand = connection_strand(console->get_executor());
    std::unique_ptr<TlsListener> console_listener;
    if (hub->console_tls) {
        // No executor list is passed, unlike for the PC listener, so console connections don't
        // land on the PC threads' contexts.
        auto started = start_tls_listener(std::move(console), *hub->console_tls, options.tls);
        if (!started) co_return fail(started.error());
        console_listener = std::move(*started);
    }
    auto pc_routes = pc_router(hub);
    hub.reset();

    // Exactly one of the two holds the console's socket: console was moved from only if the TLS
    // listener was started. The server is just created here and first runs when it is spawned.
    auto console_server = console_listener
                              ? serve_tls(std::move(console_listener), console_routes, console_shutdown, options.http)
                              : serve_plain(std::move(console), console_routes, console_shutdown, options.http);
    // The && waits for both. It cancels the other side only on an exception, so a server that
    // returns an error Status leaves the other serving until that ends as well.
    auto [console_status, pc_status] =
        co_await (asio::co_spawn(console_strand, std::move(console_server), asio::use_awaitable) &&
                  serve_tls(std::move(*pc_listener), pc_routes, pc_shutdown, options.http));

    housekeeping_task.abort();
    usage_task.abort();
    // Flushed once both servers have ended, so what was counted while they served is not left out.
    flush_usage_day(*kept);
    if (liveness_task) liveness_task.abort();
    // When both failed, only the console's error is reported.
    if (!console_status) co_return console_status;
    co_return pc_status;
}

}  // namespace

asio::awaitable<Status> serve_hub(std::shared_ptr<Hub> hub, TcpAcceptorPtr console, TcpAcceptorPtr pc,
                                  std::shared_ptr<ShutdownSender> shutdown, ServeOptions options) {
    // The serving waits on the async kit's cells, whose wake-ups must never
    // run inline: it gets a never-blocking strand of its own.
    auto strand = connection_strand(co_await asio::this_coro::executor);
    // The arguments are taken by value and so live in the coroutine's frame; nothing of it runs
    // until co_spawn puts it on the strand.
    auto serving = serve_on_strand(std::move(hub), std::move(console), std::move(pc), std::move(shutdown),
                                   std::move(options));
    co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

std::string hub_bind_address() {
    return environment_text("KIV_HUB_BIND").value_or(std::string(default_console_bind));
}

HubConfig embedded_hub_config(std::optional<std::filesystem::path> data_dir) {
    HubConfig config;
    config.data_dir = std::move(data_dir);
    config.console_origins = default_console_origins();
    config.report_url = report_url_from(environment_text("KIV_REPORT_URL"));
    // Asks getenv again because only a variable that is really unset falls back to
    // maker_report_url. One that is set but not valid UTF-8 keeps what report_url_from makes of
    // nullopt.
    if (!std::getenv("KIV_REPORT_URL")) config.report_url = maker_report_url();
    return config;
}

// Each step that fails logs its reason and ends with its own StartOutcome. The order matters:
// refusals that need no socket first, then both ports, then the data.
asio::awaitable<StartOutcome> start_hub(StartOptions options, StartVoice voice) {
    const log::Logger log(voice.target);
    auto ex = co_await asio::this_coro::executor;

    const bool plain_allowed = options.config.console_tls || options.insecure_console_on_network;
    if (!plain_allowed && names_a_network_address(options.console_bind)) {
        refuse_plain_console(log, options, voice);
        co_return StartOutcome::refused;
    }
    // The acceptor is bound on the console executor because serve_on_strand later takes the
    // console server's strand from it.
    auto console =
        co_await bind_listener_retrying(options.console_executor.value_or(ex), options.console_bind, options.bind_retry);
    if (!console) {
        const auto text = voice.name + " not started on " + options.console_bind + ": " + console.error().full_text();
        voice.name_failed_address ? log.error(text) : log.warn(text);
        co_return StartOutcome::not_bound;
    }
    auto pc = co_await bind_listener_retrying(ex, options.agent_bind, options.bind_retry);
    // The console port is already bound by now and is closed explicitly, so a start that failed
    // halfway doesn't keep it.
    if (!pc) {
        (*console)->close();
        const auto& named = voice.name_failed_address ? options.agent_bind : options.console_bind;
        const auto text = voice.name + " not started on " + named + ": " + pc.error().full_text();
        voice.name_failed_address ? log.error(text) : log.warn(text);
        co_return StartOutcome::not_bound;
    }
    // The second check, on the address really bound: a host name passed the first one unjudged.
    const bool plain_on_network = !options.config.console_tls && !is_local_listener(**console);
    if (plain_on_network && !plain_allowed) {
        // A host name that resolved off loopback.
        (*console)->close();
        (*pc)->close();
        refuse_plain_console(log, options, voice);
        co_return StartOutcome::refused;
    }
    log.info(voice.name + ": console on " + options.console_bind + ", agents on " + options.agent_bind);
    if (plain_on_network) {
        log.warn("console listener is reachable from other computers without TLS; PINs and tokens travel in "
                 "clear. Serve it with kiv-hub --console-tls",
                 {{"addr", options.console_bind}});
    }

    // Opened only after both ports are held, so a second hub started on the same addresses ends at
    // the bind and never touches the data. The config and the pool are moved out here; only
    // shutdown and serve are still used from options.
    auto opened = open_lab_hub(std::move(options.config), std::move(options.blocking));
    if (!opened) {
        log.error(voice.name + " could not open its data: " + opened.error().full_text());
        co_return StartOutcome::not_opened;
    }
    auto hub = std::move(*opened);

    // The announcement lives in the hub, so a rename re-announces it.
    const std::weak_ptr<Hub> announced = hub;
    boost::system::error_code ec;
    // If the PC listener's address can't be read, the hub goes unannounced but still serves.
    if (auto local = (*pc)->local_endpoint(ec); !ec) {
        const auto fingerprint = security::cert_fingerprint(hub->ca.cert_der);
        // The callback holds the hub weakly because the announcement is part of the hub: a shared
        // pointer here would be a cycle that keeps the hub alive for good.
        announce(hub->announcement, [weak = std::weak_ptr<Hub>(hub)] {
            auto h = weak.lock();
            return h ? current_lab_name(*h) : std::string();
        }, fingerprint, local);
    }

    // The hub is given away here, so afterwards it can be reached only through the weak pointer,
    // which may already be empty.
    auto served = co_await serve_hub(std::move(hub), std::move(*console), std::move(*pc), options.shutdown,
                                     options.serve);
    // Withdrawn now, even while a last task still holds the hub.
    if (auto still = announced.lock()) still->announcement.withdraw();
    if (!served) {
        log.error(voice.name + " stopped: " + served.error().full_text());
        co_return StartOutcome::stopped_with_error;
    }
    co_return StartOutcome::stopped;
}

StartOptions embedded_start_options(std::optional<std::filesystem::path> data_dir) {
    StartOptions options;
    options.console_bind = hub_bind_address();
    options.agent_bind = environment_text("KIV_AGENT_BIND").value_or(std::string(default_agent_bind));
    options.config = embedded_hub_config(std::move(data_dir));
    options.insecure_console_on_network =
        environment_text(std::string(insecure_console_variable).c_str()) == std::optional<std::string>("1");
    return options;
}

StartVoice embedded_start_voice() {
    // With false, a failed bind is logged as a warning that names the console address, even when
    // the agent address was the one that failed.
    return StartVoice{"kiv_console_lib", "embedded hub", false,
                      "serve consoles of other computers with kiv-hub --console-tls, or set " +
                          std::string(insecure_console_variable) + "=1 to accept PINs in clear"};
}

// The outcome is dropped, so a failed start shows only in the log. No shutdown sender is set
// either, so serve_on_strand makes one that stays quiet.
asio::awaitable<void> start_embedded_hub(std::optional<std::filesystem::path> data_dir) {
    co_await start_hub(embedded_start_options(std::move(data_dir)), embedded_start_voice());
}

}  // namespace kiv::hub
