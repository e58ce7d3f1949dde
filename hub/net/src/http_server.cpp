// The HTTP server's loop: accepting on either listener, one request per
// connection through the router, the WebSocket hand-off, and the shutdown.

#include "kiv/hub/net/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "frame_run.hpp"
#include "gathering_stream.hpp"
#include "open_connections.hpp"
#include "tls_stream.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

const log::Logger& server_log() {
    static const log::Logger logger{"kiv_hub::http"};
    return logger;
}

void close_lowest(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void close_lowest(beast::tcp_stream& stream) { close_lowest(stream.socket()); }

void close_lowest(TlsStream& stream) {
    boost::system::error_code ignored;
    auto& socket = stream.next_layer().next_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

template <class Next>
void close_lowest(GatheringStream<Next>& stream) {
    close_lowest(stream.next_layer());
}

// Closed (a reset) or closing (the peer's FIN came): anything but
// established or still being set up.
bool peer_has_left(const tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(const_cast<tcp::socket&>(socket).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return true;
    }
    return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_SYN_RECV;
}

bool peer_has_left(const beast::tcp_stream& stream) { return peer_has_left(stream.socket()); }

bool peer_has_left(const TlsStream& stream) { return peer_has_left(stream.next_layer().next_layer()); }

template <class Next>
bool peer_has_left(const GatheringStream<Next>& stream) {
    return peer_has_left(stream.next_layer());
}

template <class Stream>
class WebSocketOver final : public WebSocket {
public:
    WebSocketOver(websocket::stream<Stream> ws, const std::shared_ptr<OpenConnections>& open)
        : ws_(std::move(ws)), alive_(std::make_shared<bool>(true)) {
        std::weak_ptr<bool> token = alive_;
        registration_.emplace(open, [token, this, ex = ws_.get_executor()] {
            asio::post(ex, [token, this] {
                if (token.lock()) abort();
            });
        });
    }

    asio::any_io_executor executor() override { return ws_.get_executor(); }

    // The message is read straight into the frame's text, with no buffer of
    // its own and no copy. Its first bytes go into the string's own room, so
    // a connection waiting for its next message holds no buffer for it
    // (Beast readies a 1.5 KB buffer before a whole-message read waits).
    asio::awaitable<WsFrame> read() override {
        WsFrame frame;
        auto buffer = asio::dynamic_buffer(frame.data);
        reading_ = true;
        reads_at_start_ = ws_.next_layer().reads_started();
        auto done = co_await ws_.async_read_some(buffer, first_read_bytes, asio::as_tuple(asio::use_awaitable));
        if (!std::get<0>(done) && !ws_.is_message_done()) {
            done = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        }
        reading_ = false;
        if (wake_) check_wake_after_this_turn();
        frame.error = std::get<0>(done);
        if (frame.error) {
            frame.data.clear();
        } else {
            frame.text = ws_.got_text();
        }
        co_return frame;
    }

    bool reading_received_bytes() const override {
        return reading_ && ws_.next_layer().reads_started() == reads_at_start_;
    }

    void wake_when_reading_waits(std::function<void()> wake) override {
        wake_ = std::move(wake);
        ws_.next_layer().on_next_read([this] { run_wake(); });
    }

    asio::awaitable<boost::system::error_code> write_text(std::string text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<boost::system::error_code> write_binary(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes) override {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // The run leaves framed by us in one write below Beast: a console's burst
    // of device events costs one send instead of a Beast write each.
    asio::awaitable<boost::system::error_code> write_frames(std::vector<OutFrame> frames) override {
        if (frames.empty()) co_return boost::system::error_code{};
        // Once Beast has begun to close (a peer's close answered), no message
        // may follow its close frame.
        if (!ws_.is_open()) co_return boost::system::error_code(websocket::error::closed);
        auto run = frame_run(frames);
        auto [ec, n] = co_await ws_.next_layer().async_write_run(std::move(run.buffers),
                                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason) override {
        // 1005 is what a peer reports for a close frame without a status;
        // Beast writes that frame for its own close_code::none, which is 0.
        const auto beast_code = code == 1005 ? websocket::close_code::none : static_cast<websocket::close_code>(code);
        auto [ec] = co_await ws_.async_close(websocket::close_reason(beast_code, reason),
                                             asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    void abort() override { close_lowest(ws_.next_layer()); }

    bool peer_has_left() const override { return hub::peer_has_left(ws_.next_layer()); }

private:
    // What an empty std::string holds without allocating (15 with
    // libstdc++). Not constexpr: clang 14 refuses to evaluate the string's
    // constructor at compile time.
    static inline const std::size_t first_read_bytes = std::string().capacity();

    // Once the reader has gone on from the read that just ended: still busy
    // with received bytes, it is in the next such read, which checks again.
    void check_wake_after_this_turn() {
        std::weak_ptr<bool> token = alive_;
        asio::post(ws_.get_executor(), [token, this] {
            if (token.lock() && wake_ && !reading_received_bytes()) run_wake();
        });
    }

    void run_wake() {
        ws_.next_layer().on_next_read(nullptr);
        if (wake_) std::exchange(wake_, nullptr)();
    }

    websocket::stream<Stream> ws_;
    std::shared_ptr<bool> alive_;
    std::optional<Registration> registration_;
    bool reading_ = false;
    std::uint64_t reads_at_start_ = 0;
    std::function<void()> wake_;
};

std::string_view path_of(std::string_view target) {
    const auto query = target.find('?');
    return query == std::string_view::npos ? target : target.substr(0, query);
}

asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
    close_lowest(stream);
    co_return;
}

asio::awaitable<void> close_after_answer(TlsStream& stream) {
    // The TLS close notification; a peer that does not answer it is not
    // waited for long.
    asio::steady_timer limit(stream.get_executor());
    limit.expires_after(std::chrono::seconds(1));
    auto* socket = &stream.next_layer().next_layer();
    limit.async_wait([socket](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
    co_await stream.next_layer().async_shutdown(asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    close_lowest(stream);
}

// An upgraded plain connection runs over the bare socket: its timeouts are
// never used after the upgrade, and tcp_stream's timer checks, shared state
// and work guards cost more than the send itself on every console frame.
template <class Stream>
using UpgradedLayer = std::conditional_t<std::is_same_v<Stream, beast::tcp_stream>, tcp::socket, Stream>;

tcp::socket upgraded_layer(beast::tcp_stream stream) { return stream.release_socket(); }

TlsStream upgraded_layer(TlsStream stream) { return stream; }

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, ConnectionInfo info, std::shared_ptr<const Router> router,
                                       std::shared_ptr<OpenConnections> open, HttpServerLimits limits) {
    auto alive = std::make_shared<bool>(true);
    std::optional<Registration> registration;
    {
        std::weak_ptr<bool> token = alive;
        registration.emplace(open, [token, s = &stream, ex = stream.get_executor()] {
            asio::post(ex, [token, s] {
                if (token.lock()) close_lowest(*s);
            });
        });
    }

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.header_limit);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.expires_after(limits.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.expires_never();
    if (ec) {
        close_lowest(stream);
        co_return;
    }
    HttpRequest request = parser.release();

    RouteAnswer answer;
    const auto match = router->match(path_of(request.target()));
    if (!match) {
        answer = RouteAnswer::status(http::status::not_found);
    } else if (request.method() != http::verb::get) {
        answer = RouteAnswer::status(http::status::method_not_allowed);
    } else {
        answer = co_await (*match->handler)(request, info, match->params);
    }

    if (answer.upgrade) {
        auto upgrade = std::move(*answer.upgrade);
        registration.reset();
        alive.reset();
        websocket::stream<GatheringStream<UpgradedLayer<Stream>>> ws(
            GatheringStream<UpgradedLayer<Stream>>(upgraded_layer(std::move(stream))));
        ws.read_message_max(upgrade.read_message_max);
        // Every message leaves as one frame, whatever its size: left on,
        // Beast cut a state snapshot into hundreds of 4 KB frames, each a
        // write and a send of its own.
        ws.auto_fragment(false);
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
        auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            upgrade.on_upgraded(nullptr);
            co_return;
        }
        upgrade_marker(info, answer, true);
        upgrade.on_upgraded(
            std::make_unique<WebSocketOver<GatheringStream<UpgradedLayer<Stream>>>>(std::move(ws), open));
        co_return;
    }

    upgrade_marker(info, answer, false);
    answer.response.version(request.version());
    answer.response.prepare_payload();
    auto [write_ec, written] =
        co_await http::async_write(stream, answer.response, asio::as_tuple(asio::use_awaitable));
    if (write_ec) {
        close_lowest(stream);
        co_return;
    }
    co_await close_after_answer(stream);
}

asio::awaitable<void> accept_plain(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                   std::shared_ptr<OpenConnections> open, HttpServerLimits limits) {
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(connection_strand(acceptor.get_executor()),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            server_log().debug("console port accept failed: " + ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor);
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;
        // A console's answer is one small frame after a run of events; it
        // must not wait for the console's delayed ACK of those.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ConnectionInfo info{unmapped(peer), std::nullopt, nullptr, false};
        auto ex = socket.get_executor();
        start_connection_task(ex, serve_connection(beast::tcp_stream(std::move(socket)), std::move(info), router, open, limits),
                   "console http connection");
    }
}

asio::awaitable<void> accept_tls(TlsListener& listener, std::shared_ptr<const Router> router,
                                 std::shared_ptr<OpenConnections> open, HttpServerLimits limits) {
    for (;;) {
        auto next = co_await listener.next_connection();
        if (!next) co_return;
        ConnectionInfo info{next->peer.addr, next->peer.cert_fingerprint, next->peer.conn, true};
        auto ex = next->stream.get_executor();
        start_connection_task(ex, serve_connection(std::move(next->stream), std::move(info), router, open, limits),
                   "tls http connection");
    }
}

}  // namespace

// A stop sent before the server subscribed counts too (a signal during the
// start path): the value stays non-zero once sent.
asio::awaitable<void> shutdown_signal(ShutdownReceiver receiver) {
    if (receiver.borrow() != 0) co_return;
    co_await receiver.changed();
}

namespace {

// Calls `stop` on the shutdown signal unless the serving let go of it first.
// It runs on the serving's own strand: the stop never overlaps a step of the
// serving, which then ends by itself rather than being broken off, and a
// signal that comes after the serving ended reaches nothing freed.
asio::awaitable<void> stop_on_signal(ShutdownReceiver shutdown, std::weak_ptr<const std::function<void()>> stop) {
    co_await shutdown_signal(std::move(shutdown));
    if (const auto still = stop.lock()) (*still)();
}

// The serving and its shutdown task share one strand, whatever runs the
// caller: on a context with several threads the stop could otherwise still
// be inside the acceptor or the listener while the serving, woken by it,
// ends and frees them.
asio::awaitable<Status> serve_plain_on_strand(TcpAcceptorPtr acceptor, std::shared_ptr<const Router> router,
                                              ShutdownReceiver shutdown, HttpServerLimits limits) {
    auto open = std::make_shared<OpenConnections>();
    auto* raw = acceptor.get();
    auto stop = std::make_shared<const std::function<void()>>([raw] {
        boost::system::error_code ignored;
        raw->close(ignored);
    });
    auto shutdown_task = start_connection_task(co_await asio::this_coro::executor,
                                               stop_on_signal(std::move(shutdown), stop), "console server shutdown");
    co_await accept_plain(*acceptor, router, open, limits);
    stop.reset();
    shutdown_task.abort();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    open->close_all();
    co_await wait_until_closed(open);
    co_return ok();
}

asio::awaitable<Status> serve_tls_on_strand(std::unique_ptr<TlsListener> listener, std::shared_ptr<const Router> router,
                                            ShutdownReceiver shutdown, HttpServerLimits limits) {
    auto open = std::make_shared<OpenConnections>();
    auto* raw = listener.get();
    auto stop = std::make_shared<const std::function<void()>>([raw] { raw->stop(); });
    auto shutdown_task = start_connection_task(co_await asio::this_coro::executor,
                                               stop_on_signal(std::move(shutdown), stop), "tls server shutdown");
    co_await accept_tls(*listener, router, open, limits);
    stop.reset();
    shutdown_task.abort();
    listener->stop();
    open->close_all();
    co_await wait_until_closed(open);
    co_return ok();
}

}  // namespace

asio::awaitable<Status> serve_plain(TcpAcceptorPtr acceptor, std::shared_ptr<const Router> router,
                                    ShutdownReceiver shutdown, HttpServerLimits limits) {
    auto strand = connection_strand(co_await asio::this_coro::executor);
    auto serving = serve_plain_on_strand(std::move(acceptor), std::move(router), std::move(shutdown), limits);
    co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

asio::awaitable<Status> serve_tls(std::unique_ptr<TlsListener> listener, std::shared_ptr<const Router> router,
                                  ShutdownReceiver shutdown, HttpServerLimits limits) {
    auto strand = connection_strand(co_await asio::this_coro::executor);
    auto serving = serve_tls_on_strand(std::move(listener), std::move(router), std::move(shutdown), limits);
    co_return co_await asio::co_spawn(strand, std::move(serving), asio::use_awaitable);
}

}  // namespace kiv::hub
