#include "kiv/sim_agent/hub_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kiv/security/pairing.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

HandshakeGate::HandshakeGate(asio::any_io_executor executor, unsigned slots) : slots_(executor, slots) {
    for (unsigned i = 0; i < slots; ++i) slots_.try_send(boost::system::error_code{});
}

asio::awaitable<bool> HandshakeGate::acquire() {
    auto [error] = co_await slots_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

void HandshakeGate::release() { slots_.try_send(boost::system::error_code{}); }

void HandshakeGate::close() { slots_.close(); }

asio::awaitable<kiv::Status> open_hub_socket(HubSocket& socket, std::string host, std::uint16_t port,
                                             std::string path, HandshakeGate* gate, unsigned& status) {
    status = 0;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    // The options checked this already; an address from elsewhere is checked again.
    if (error || !address.is_loopback()) co_return kiv::fail("the hub address must be a loopback address");
    if (gate && !co_await gate->acquire()) co_return kiv::fail("the run is ending");
    struct Release {
        HandshakeGate* gate;
        bool held = true;
        void now() {
            if (gate && held) gate->release();
            held = false;
        }
        ~Release() { now(); }
    } release{gate};

    auto& tcp = beast::get_lowest_layer(socket);
    tcp.expires_after(connect_timeout);
    auto [connect_error] =
        co_await tcp.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return kiv::fail("could not connect to the hub: " + connect_error.message());
    // A PC's acknowledgements are small writes that must not wait for the
    // hub's delayed ACK of the state report before them.
    boost::system::error_code nagle_error;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), nagle_error);

    if (auto named = security::use_hub_server_name(socket.next_layer().native_handle()); !named)
        co_return kiv::fail(named.error());
    tcp.expires_after(connect_timeout);
    auto [tls_error] =
        co_await socket.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return kiv::fail("TLS handshake with the hub failed: " + tls_error.message());
    release.now();

    tcp.expires_never();
    // No idle timeout: a quiet hub keeps the connection; reads have their
    // own deadlines where they matter.
    socket.set_option(websocket::stream_base::timeout{connect_timeout, websocket::stream_base::none(), false});
    socket.read_message_max(max_hub_message_bytes);
    websocket::response_type response;
    // Named, not temporary (the GCC 12 note at the hub's ConsoleRecord::reply).
    const std::string host_header(security::hub_server_name);
    const std::string& target = path;
    auto [upgrade_error] =
        co_await socket.async_handshake(response, host_header, target, asio::as_tuple(asio::use_awaitable));
    if (upgrade_error) {
        // Beast sets 500 in the response before it reads one, so a status
        // counts only when the hub's answer actually arrived; a connection
        // that ends mid-upgrade (a hub killed or stopping) is tried again.
        status = upgrade_error == websocket::error::upgrade_declined ? response.result_int() : 0;
        if (status != 0 && status != 101)
            co_return kiv::fail("the hub refused the connection with HTTP " + std::to_string(status),
                                upgrade_refused_kind);
        co_return kiv::fail("the WebSocket upgrade failed: " + upgrade_error.message());
    }
    status = 101;
    co_return kiv::ok();
}

SocketWatchdog::SocketWatchdog(std::shared_ptr<HubSocket> socket)
    : socket_(std::move(socket)),
      timer_(std::make_shared<asio::steady_timer>(socket_->get_executor())),
      generation_(std::make_shared<std::uint64_t>(0)) {}

SocketWatchdog::~SocketWatchdog() { disarm(); }

void SocketWatchdog::arm(std::chrono::steady_clock::time_point at) {
    const std::uint64_t mine = ++*generation_;
    timer_->expires_at(at);
    timer_->async_wait([socket = socket_, generation = generation_, mine, keep = timer_](boost::system::error_code error) {
        if (error || *generation != mine) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
    });
}

void SocketWatchdog::disarm() {
    ++*generation_;
    timer_->cancel();
}

}  // namespace kiv::sim_agent
