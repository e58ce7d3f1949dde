#pragma once

// The leanest TLS stream Asio can drive: an OpenSSL session that reads and
// writes the non-blocking socket itself (SSL_set_fd), waiting for the
// socket's readiness between calls. No record buffers of its own beside
// OpenSSL's (released when idle with the configuration's
// SSL_MODE_RELEASE_BUFFERS), where Asio's ssl::stream keeps about 68 KB per
// connection; so a baseline's memory per PC holds what TLS itself needs and
// no more. One connection's operations all run on one thread. The peer must
// not make the process write to a closed socket with SIGPIPE unhandled: the
// program ignores it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include <memory>
#include <type_traits>

namespace kiv::bench {

class BareTlsStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    BareTlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
        : socket_(std::move(socket)), ssl_(SSL_new(context), SSL_free) {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        if (ssl_) {
            SSL_set_fd(ssl_.get(), socket_.native_handle());
            SSL_set_accept_state(ssl_.get());  // the server's side
        }
    }

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_; }

    // The server's side of the handshake.
    template <class Token>
    auto async_handshake(Token&& token) {
        return run<void(boost::system::error_code)>(
            [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        const auto first = front<boost::asio::mutable_buffer>(buffers);
        return run<void(boost::system::error_code, std::size_t)>(
            [first](SSL* ssl, std::size_t& n) {
                return first.size() == 0 ? 1 : SSL_read_ex(ssl, first.data(), first.size(), &n);
            },
            std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        const auto first = front<boost::asio::const_buffer>(buffers);
        return run<void(boost::system::error_code, std::size_t)>(
            [first](SSL* ssl, std::size_t& n) {
                return first.size() == 0 ? 1 : SSL_write_ex(ssl, first.data(), first.size(), &n);
            },
            std::forward<Token>(token));
    }

    // A close notification, sent once without waiting for the peer's, then the socket closed.
    void close() {
        if (ssl_ && SSL_is_init_finished(ssl_.get())) (void)SSL_shutdown(ssl_.get());
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // The first buffer that is not empty: one record's worth at a time.
    template <class Buffer, class Buffers>
    static Buffer front(const Buffers& buffers) {
        for (auto buffer : boost::beast::buffers_range_ref(buffers))
            if (buffer.size() > 0) return Buffer(buffer);
        return Buffer();
    }

    // Calls `step` until OpenSSL is done, waiting for the socket as it asks.
    // The first call is posted, so no operation completes inside its start.
    template <class Signature, class Step, class Token>
    auto run(Step step, Token&& token) {
        return boost::asio::async_compose<Token, Signature>(
            [this, step, started = false](auto& self, boost::system::error_code error = {}) mutable {
                if (!started) {
                    started = true;
                    boost::asio::post(socket_.get_executor(), std::move(self));
                    return;
                }
                std::size_t n = 0;
                if (!error && !ssl_) error = boost::asio::error::no_memory;
                if (!error) {
                    ERR_clear_error();
                    const int rc = step(ssl_.get(), n);
                    if (rc == 1) return finish<Signature>(self, {}, n);
                    switch (SSL_get_error(ssl_.get(), rc)) {
                        case SSL_ERROR_WANT_READ:
                            return socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
                        case SSL_ERROR_WANT_WRITE:
                            return socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                        case SSL_ERROR_ZERO_RETURN:
                            error = boost::asio::error::eof;
                            break;
                        default:
                            error = boost::asio::error::connection_reset;
                    }
                }
                finish<Signature>(self, error, 0);
            },
            token, socket_);
    }

    template <class Signature, class Self>
    static void finish(Self& self, boost::system::error_code error, std::size_t n) {
        if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) self.complete(error);
        else self.complete(error, n);
    }

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
};

// Beast's WebSocket stream ends a connection through these.
inline void teardown(boost::beast::role_type, BareTlsStream& stream, boost::beast::error_code& error) {
    stream.close();
    error = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, BareTlsStream& stream, Handler&& handler) {
    stream.close();
    boost::asio::post(stream.get_executor(),
                      [handler = std::forward<Handler>(handler)]() mutable { handler(boost::beast::error_code{}); });
}

}  // namespace kiv::bench
