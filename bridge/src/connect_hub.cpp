/*
 * Opens a hub connection in stages, each wait raced against a timer with the || operator, where
 * index 1 of the result means that the timer won. Resolving and the TCP attempts share one timer,
 * and the handshake starts its own once TCP is up. Failures are returned as values: those before
 * TCP is up carry unreachable_kind, the later ones do not. On success the caller receives the
 * stream together with the configuration it was made from.
 */
#include "kiv/bridge/connect_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace kiv::bridge {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors come back as values instead of exceptions. The || operator waits for the first operation
// that does not throw, so a refused connect that threw would lose to the timer and be reported
// only when the budget ran out.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The resolver's answer comes through a channel, so the budget can give up
// on a resolver that is still busy instead of waiting it out.
using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;

std::string unreachable_text(std::string_view address, std::string_view reason) {
    return "could not reach the hub at " + std::string(address) + ": " + std::string(reason);
}

// The TLS library's own words for a failed handshake, without Asio's
// numbers: "certificate verify failed", "wrong version number", ...
std::string handshake_reason(const error_code& failure) {
    if (failure == asio::ssl::error::stream_truncated) return "the hub closed the connection during the handshake";
    if (failure == asio::error::eof) return "the hub closed the connection during the handshake";
    return failure.message();
}

}  // namespace

// A moved-from connection has no stream, and closing it does nothing. The socket below the TLS
// layer is closed directly, so no close_notify goes out.
void HubConnection::close() {
    if (!stream) return;
    error_code ignored;
    stream->next_layer().close(ignored);
}

// Splits at the last colon and strips brackets from the host: "[::1]:7443" gives "::1" and "7443",
// while "hub" gives an empty port. An IPv6 address without brackets would lose its last group to
// the port.
HostPort split_host_port(std::string_view address) {
    const auto colon = address.rfind(':');
    std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return {std::string(host), std::string(port)};
}

asio::awaitable<kiv::Result<HubConnection>> connect_hub(std::string address, security::TlsConfig config,
                                                        HubLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    const HostPort target = split_host_port(address);

    // One budget for resolving and for every connection attempt.
    asio::steady_timer budget(executor, std::chrono::steady_clock::now() + limits.connect);
    // Room for one answer, so the resolver can deliver before anyone is receiving.
    auto answer = std::make_shared<ResolveChannel>(executor, 1);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    // The handler owns the channel and the resolver. When the budget wins, this coroutine ends
    // first, and a late answer still finds a live channel to go into.
    resolver->async_resolve(target.host, target.port,
                            [answer, resolver](error_code failure, tcp::resolver::results_type results) {
                                answer->try_send(failure, std::move(results));
                            });
    auto resolved = co_await (answer->async_receive(as_result) || budget.async_wait(as_result));
    if (resolved.index() == 1) co_return kiv::fail("timed out reaching the hub", kiv::unreachable_kind);
    auto [resolve_failure, results] = std::get<0>(std::move(resolved));
    if (resolve_failure)
        co_return kiv::fail(unreachable_text(address, resolve_failure.message()), kiv::unreachable_kind);
    if (results.empty())
        co_return kiv::fail(unreachable_text(address, "could not resolve to any address"), kiv::unreachable_kind);

    tcp::socket socket(executor);
    std::string last_failure;
    bool connected = false;
    for (const auto& entry : results) {
        error_code ignored;
        // Starts each attempt with a closed socket, which async_connect reopens for the endpoint's
        // own protocol. An IPv4 address can thus follow a failed IPv6 one.
        socket.close(ignored);
        // The timer's expiry is not moved between attempts: if resolving took 3 of 10 seconds, all
        // the addresses together have 7 left.
        auto attempt = co_await (socket.async_connect(entry.endpoint(), as_result) || budget.async_wait(as_result));
        if (attempt.index() == 1) co_return kiv::fail("timed out reaching the hub", kiv::unreachable_kind);
        const auto [failure] = std::get<0>(attempt);
        if (!failure) {
            connected = true;
            break;
        }
        last_failure = failure.message();
    }
    // With several addresses, the text gives the reason of the last one tried.
    if (!connected) co_return kiv::fail(unreachable_text(address, last_failure), kiv::unreachable_kind);

    {
        error_code ignored;
        // Sends small writes at once instead of gathering them. A failure is ignored, as the
        // connection works without it.
        socket.set_option(tcp::no_delay(true), ignored);
    }

    // The stream is declared after the configuration in HubConnection, so it is destroyed first,
    // while its SSL_CTX is still held.
    HubConnection connection{config, std::make_unique<HubStream>(std::move(socket), *config)};
    // Has to come before the handshake, which uses the name set on the SSL object.
    if (auto named = security::use_hub_server_name(connection.stream->native_handle()); !named) {
        connection.close();
        co_return kiv::fail(named.error().context("TLS handshake with the hub failed"));
    }
    asio::steady_timer handshake_limit(executor, limits.handshake);
    auto handshake = co_await (connection.stream->async_handshake(asio::ssl::stream_base::client, as_result) ||
                               handshake_limit.async_wait(as_result));
    if (handshake.index() == 1) {
        connection.close();
        co_return kiv::fail("timed out in the TLS handshake");
    }
    if (const auto [failure] = std::get<0>(handshake); failure) {
        connection.close();
        co_return kiv::fail(kiv::Error(handshake_reason(failure)).context("TLS handshake with the hub failed"));
    }
    co_return connection;
}

}  // namespace kiv::bridge
