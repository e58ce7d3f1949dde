/*
 * Runs a small TLS WebSocket server on its own thread and makes the certificates both sides need.
 * A connection passes through the TLS handshake, the HTTP request and the optional door, and then
 * the test's script takes over the upgraded socket. All coroutines share one io_context run by one
 * thread, so a script that blocks holds up every other connection. The finished count is the state
 * shared with the test's thread, guarded by a mutex and announced through a condition variable.
 */
#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509.h>

#include <stdexcept>

#include "kiv/security/pem.hpp"
#include "kiv/sim_agent/pc_key.hpp"

namespace kiv::sim_agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Builds in order of need: the authority, a hub certificate issued by it, then the server
// configuration from both. A failed step throws, so a caller never gets a half-made lab.
TestLab TestLab::make(std::string_view lab_name) {
    auto ca = security::create_lab_ca(lab_name);
    if (!ca) throw std::runtime_error(ca.error().full_text());
    auto hub = security::issue_hub_certificate(*ca);
    if (!hub) throw std::runtime_error(hub.error().full_text());
    auto tls = security::agent_server_config(*ca, hub->cert_pem, hub->key_pem);
    if (!tls) throw std::runtime_error(tls.error().full_text());
    // The moves come last because the configuration above still reads the authority and the hub's
    // PEM texts.
    return TestLab{std::move(*ca), std::move(*hub), std::move(*tls)};
}

// Makes a key, has the lab's authority sign a request for it, and returns key, certificate and
// authority as PEM. The same device id goes into the request and to the issuer.
PcCredentials TestLab::admit(std::string_view device_id) const {
    auto key = make_pc_key();
    // A missing key turns into a failed result here and on the next line, so one check below
    // covers all three steps.
    auto key_pem = key ? pc_key_pem(*key) : kiv::Result<std::string>(kiv::fail("no key"));
    auto csr = key ? make_csr_pem(*key, device_id) : kiv::Result<std::string>(kiv::fail("no key"));
    if (!key_pem || !csr) throw std::runtime_error("could not make a PC key");
    auto cert = security::issue_pc_certificate(ca, *csr, device_id);
    if (!cert) throw std::runtime_error(cert.error().full_text());
    return PcCredentials{*key_pem, *cert, ca.cert_pem};
}

WsTestServer::WsTestServer(security::TlsConfig tls, Script script, Door door)
    : tls_(std::move(tls)), script_(std::move(script)), door_(std::move(door)), acceptor_(io_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Binding to port 0 lets the system choose, so the real number is known only now. It is stored
    // before the thread starts and not changed later, so it can be read without the lock.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
                if (error) co_return;
                // Started on its own, so the loop can accept the next connection while this one is
                // still being served.
                asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
    // Started last, when the members are ready and the accept loop is queued; with no work queued,
    // run() would return at once.
    thread_ = std::thread([this] { io_.run(); });
}

WsTestServer::~WsTestServer() {
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    });
    io_.stop();
    // The thread uses the members, so it must have ended before they are destroyed.
    thread_.join();
}

unsigned WsTestServer::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

// Returns at once if the count is already reached, and false if the deadline passes first. The
// count covers the server's whole life and is not reset by waiting.
bool WsTestServer::wait_finished(unsigned count, std::chrono::seconds deadline) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] { return finished_ >= count; });
}

asio::awaitable<void> WsTestServer::serve(asio::ip::tcp::socket tcp) {
    // The destructor counts the connection however the coroutine ends: failed handshake, refusal,
    // or a script that returns or throws. Being declared before the socket, it is destroyed after
    // it, so a woken test finds the server's socket already gone.
    struct Count {
        WsTestServer* server;
        ~Count() {
            std::lock_guard guard(server->lock_);
            ++server->finished_;
            server->changed_.notify_all();
        }
    } count{this};

    ServerSocket socket(beast::tcp_stream(std::move(tcp)), *tls_);
    // One limit of ten seconds covers the handshake, reading the request and writing a refusal, so
    // a silent client cannot hold the connection open.
    beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(10));
    auto [tls_error] = co_await socket.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                   asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return;

    Upgrade upgrade;
    // The pointer is borrowed and must not be freed. It is null when the client sent no
    // certificate, and the optional then stays empty.
    if (X509* peer = SSL_get0_peer_certificate(socket.next_layer().native_handle())) {
        int size = i2d_X509(peer, nullptr);
        security::Der der(static_cast<std::size_t>(size));
        // The first call only measured the size. The second moves its pointer past the bytes
        // written, so it gets a copy of the address.
        unsigned char* out = der.data();
        i2d_X509(peer, &out);
        upgrade.client_certificate = std::move(der);
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read_size] = co_await http::async_read(socket.next_layer(), buffer, request,
                                                             asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    upgrade.target = std::string(request.target());
    upgrade.has_origin = request.find(http::field::origin) != request.end();
    // Without a door the status is 0 and the upgrade goes ahead. Any other number is sent as the
    // HTTP status and the script never runs.
    if (const unsigned status = door_ ? door_(upgrade) : 0; status != 0) {
        http::response<http::string_body> refusal{static_cast<http::status>(status), request.version()};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(socket.next_layer(), refusal, asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    // The WebSocket layer keeps its own timeouts, so the TCP stream's must be off first, or it
    // would cut the connection during a script.
    beast::get_lowest_layer(socket).expires_never();
    // Ten seconds for the opening and closing handshakes, thirty for an idle connection, and no
    // keep-alive pings.
    socket.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(30), false});
    // The request has already been read for the door, so it is passed in instead of being read
    // from the socket again.
    auto [accept_error] = co_await socket.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    co_await script_(socket, upgrade);
}

// Races one message against a timer. At the deadline the timer closes the TCP socket, which makes
// the waiting read fail; the connection is therefore of no further use after a timeout.
asio::awaitable<std::optional<Frame>> read_frame(ServerSocket& socket, std::chrono::steady_clock::duration within) {
    // The timer's handler may already be queued when the read completes, and cancelling then comes
    // too late. The flag stops it from closing a socket that is still in use, and is shared
    // because the handler can outlive this coroutine.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(socket.get_executor(), within);
    timer.async_wait([&socket, done](boost::system::error_code error) {
        if (error || *done) return;
        beast::error_code ignored;
        beast::get_lowest_layer(socket).socket().close(ignored);
    });
    beast::flat_buffer buffer;
    auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    *done = true;
    timer.cancel();
    if (error) co_return std::nullopt;
    co_return Frame{socket.got_text(), beast::buffers_to_string(buffer.data())};
}

asio::awaitable<bool> write_text(ServerSocket& socket, const std::string& text) {
    // The text or binary choice stays set on the stream, so it is made again for each message.
    socket.text(true);
    auto [error, size] = co_await socket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<void> close_socket(ServerSocket& socket) {
    co_await socket.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    // Drain until the peer's close arrives.
    for (;;) {
        // The three seconds start anew with each frame. The loop ends when a read fails, whether
        // through the close or the deadline.
        auto frame = co_await read_frame(socket, std::chrono::seconds(3));
        if (!frame) break;
    }
}

}  // namespace kiv::sim_agent::testing
