#pragma once

// The TLS stream of a handshaken connection, private to the network area.

#include "kiv/hub/net/tls_listener.hpp"

namespace kiv::hub {

// The TLS session of one connection, OpenSSL reading and writing the socket
// itself (through send and recv, so a closed peer never raises SIGPIPE).
// Nothing is buffered between the two, and with the configuration's
// SSL_MODE_RELEASE_BUFFERS an idle connection holds no record buffers: Asio's
// ssl::stream kept 34 KB of its own per connection, zeroed at creation, and a
// 34 KB pipe to OpenSSL besides. Operations wait for the socket's readiness;
// all of one connection's operations run on its executor (a strand, or a
// context that one thread runs), so OpenSSL never sees two at once.
// Unexpected end of input is ssl::error::stream_truncated, a close
// notification is eof, as with Asio's stream.
class TlsSocket {
public:
    using executor_type = TcpSocket::executor_type;
    using next_layer_type = TcpSocket;
    using lowest_layer_type = TcpSocket::lowest_layer_type;

    // A server session; fails when OpenSSL cannot make one.
    static Result<std::unique_ptr<TlsSocket>> make_server(TcpSocket socket, const security::TlsConfig& config);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    TcpSocket& next_layer() { return socket_; }
    const TcpSocket& next_layer() const { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    SSL* native_handle() { return ssl_; }

    // One call into OpenSSL: finished (with an error or a byte count), or
    // the readiness of the socket to wait for before calling again.
    struct Step {
        enum class Wait { none, read, write } wait = Wait::none;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };
    Step handshake_step();
    Step read_step(boost::asio::mutable_buffer buffer);
    Step write_step(boost::asio::const_buffer buffer);
    Step shutdown_step();

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return run<void(boost::system::error_code)>([this] { return handshake_step(); }, true, false,
                                                    std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
        return run<void(boost::system::error_code, std::size_t)>([this, first] { return read_step(first); }, true,
                                                                  first.size() > 0, std::forward<Token>(token));
    }

    // A frame's header and payload, given as two buffers, go out as one
    // record when they fit in one.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return run<void(boost::system::error_code, std::size_t)>(
            [this, buffers] {
                const boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
                if (first.size() >= record_bytes || boost::asio::buffer_size(buffers) == first.size())
                    return write_step(first);
                std::array<unsigned char, record_bytes> gathered;
                const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
                return write_step(boost::asio::const_buffer(gathered.data(), size));
            },
            false, false, std::forward<Token>(token));
    }

    // Sends the close notification; the peer's is not waited for.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return run<void(boost::system::error_code)>([this] { return shutdown_step(); }, false, false,
                                                    std::forward<Token>(token));
    }

private:
    friend struct SocketBio;
    static constexpr std::size_t record_bytes = 16 * 1024;
    // What one receive takes for OpenSSL: an agent's state report and its
    // record fit, so a report costs one receive.
    static constexpr std::size_t inbox_bytes = 2048;

    TlsSocket(TcpSocket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    // Bytes received and not yet given to OpenSSL, or the end of input.
    bool has_input() const;
    // Reads what the socket holds into the emptied inbox; false, without a
    // system call, when the socket's last read found it empty. A read that
    // came back short emptied it, and a readiness wait re-arms the socket
    // in the reactor, so data that came since is still seen.
    bool receive_now();
    // What a read of `asked` bytes found: fewer (or none) empties the socket.
    void note_read(std::size_t asked, std::size_t got) { socket_drained_ = got < asked; }

    // Calls OpenSSL until it is done. When it needs input, the handshake and
    // reads receive into the inbox: at once, unless the socket's last read
    // found it empty, else once the socket is readable. Other operations
    // wait for readiness and let OpenSSL read the socket itself (a read and
    // a write may be in flight together, and only one of them may receive).
    // An operation done at once still completes through the executor.
    template <class Call, bool with_bytes>
    struct Op {
        TlsSocket* tls;
        Call call;
        bool uses_inbox;
        bool input_first;  // a read: with nothing received yet, wait for input before asking OpenSSL
        enum class Phase { start, receiving, waiting, finishing } phase = Phase::start;
        std::optional<Step> finished;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            switch (phase) {
                case Phase::start:
                    if (input_first && !tls->has_input() && !tls->receive_now()) return wait_for_input(self);
                    break;
                case Phase::finishing:
                    return complete(self, *finished);
                case Phase::waiting:
                    if (ec) return complete(self, Step{Step::Wait::none, ec, 0});
                    break;
                case Phase::receiving:
                    // A cancel is the caller's (a close reason, a deadline);
                    // the peer's end or a reset is read as input.
                    if (ec) return complete(self, Step{Step::Wait::none, ec, 0});
                    tls->socket_drained_ = false;
                    if (!tls->receive_now()) return wait_for_input(self);
                    break;
            }
            const bool first_call = phase == Phase::start;
            Step step = call();
            // OpenSSL may stop short of what the inbox holds (a record that
            // was no data); what it holds goes to OpenSSL before any receive.
            while (step.wait == Step::Wait::read && uses_inbox) {
                if (tls->inbox_begin_ == tls->inbox_end_ && !tls->receive_now()) return wait_for_input(self);
                step = call();
            }
            if (step.wait != Step::Wait::none) {
                phase = Phase::waiting;
                tls->socket_.async_wait(step.wait == Step::Wait::read ? TcpSocket::wait_read : TcpSocket::wait_write,
                                        std::move(self));
                return;
            }
            if (first_call) {
                phase = Phase::finishing;
                finished = step;
                boost::asio::post(tls->socket_.get_executor(), std::move(self));
                return;
            }
            complete(self, step);
        }

        template <class Self>
        void wait_for_input(Self& self) {
            phase = Phase::receiving;
            tls->socket_.async_wait(TcpSocket::wait_read, std::move(self));
        }

        template <class Self>
        static void complete(Self& self, const Step& step) {
            if constexpr (with_bytes) {
                self.complete(step.error, step.bytes);
            } else {
                self.complete(step.error);
            }
        }
    };

    template <class Signature, class Call, class Token>
    auto run(Call call, bool uses_inbox, bool input_first, Token&& token) {
        constexpr bool with_bytes = std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
        return boost::asio::async_compose<Token, Signature>(
            Op<Call, with_bytes>{this, std::move(call), uses_inbox, input_first, Op<Call, with_bytes>::Phase::start,
                                 std::nullopt},
            token, socket_);
    }

    std::array<unsigned char, inbox_bytes> inbox_;
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;
    bool input_ended_ = false;
    int input_errno_ = 0;
    bool socket_drained_ = false;
    TcpSocket socket_;
    SSL* ssl_;
};

// The TLS session over its TCP socket, bound to its Conn: every operation
// first checks the close reason.
class TlsStream {
public:
    using SslStream = TlsSocket;
    using executor_type = SslStream::executor_type;
    using next_layer_type = SslStream;

    TlsStream(std::unique_ptr<SslStream> stream, std::shared_ptr<Conn> conn);
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;

    executor_type get_executor() { return stream_->get_executor(); }
    SslStream& next_layer() { return *stream_; }
    const SslStream& next_layer() const { return *stream_; }
    const std::shared_ptr<Conn>& conn() const { return conn_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const Buffers& b) {
                if (auto ec = reason_error()) {
                    post_failure(std::move(h), ec);
                    return;
                }
                stream_->async_read_some(b, wrap(std::move(h)));
            },
            handler, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const Buffers& b) {
                if (auto ec = reason_error()) {
                    post_failure(std::move(h), ec);
                    return;
                }
                stream_->async_write_some(b, wrap(std::move(h)));
            },
            handler, buffers);
    }

    boost::system::error_code reason_error() const {
        const auto reason = conn_->close_reason();
        return reason == CloseReason::open ? boost::system::error_code{} : make_error_code(reason);
    }

private:
    template <class H>
    void post_failure(H h, boost::system::error_code ec) {
        auto ex = boost::asio::get_associated_executor(h, stream_->get_executor());
        boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec, std::size_t{0}); });
    }

    // Keeps the caller's executor and cancellation slot; a failure after a
    // close reason was set reports that reason.
    template <class H>
    auto wrap(H h) {
        auto ex = boost::asio::get_associated_executor(h, stream_->get_executor());
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        return boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(ex, [h = std::move(h), conn = conn_](boost::system::error_code ec,
                                                                                  std::size_t n) mutable {
                if (ec) {
                    const auto reason = conn->close_reason();
                    if (reason != CloseReason::open) ec = make_error_code(reason);
                }
                std::move(h)(ec, n);
            }));
    }

    std::unique_ptr<SslStream> stream_;
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<bool> alive_;
};

// The WebSocket layer's closing of the stream: TLS close notification, then
// the TCP write half.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    // The close notification, then the TCP side as Beast closes a socket.
    auto* socket = &stream.next_layer();
    socket->async_shutdown(
        [role, socket, handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
            boost::beast::websocket::async_teardown(role, socket->next_layer(), std::move(handler));
        });
}

struct Handshaken {
    TlsStream stream;
    TlsPeer peer;
};

}  // namespace kiv::hub
