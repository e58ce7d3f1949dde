// The TLS engine of a connection: OpenSSL over the socket through a BIO of
// its own, fed from the session's inbox, and the stream bound to its Conn.

#include "tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kiv/security/security_error.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

TlsStream::TlsStream(std::unique_ptr<SslStream> stream, std::shared_ptr<Conn> conn)
    : stream_(std::move(stream)), conn_(std::move(conn)) {
    // Waking cancels the socket's pending operations on its own strand; they
    // then fail with the close reason. The weak token keeps a waker that
    // outlives the stream harmless.
    auto alive = std::make_shared<bool>(true);
    std::weak_ptr<bool> token = alive;
    alive_ = alive;
    SslStream* raw = stream_.get();
    conn_->set_waker([token, raw, ex = stream_->get_executor()] {
        asio::post(ex, [token, raw] {
            if (token.lock()) {
                boost::system::error_code ignored;
                raw->next_layer().cancel(ignored);
            }
        });
    });
}

// OpenSSL's own socket BIO writes with write(2), and a peer gone away would
// raise SIGPIPE; this one sends with MSG_NOSIGNAL. Reads take what the inbox
// holds first, then read the socket directly: a record larger than the inbox
// is not copied through it.
struct SocketBio {
    static TlsSocket& tls_of(BIO* bio) { return *static_cast<TlsSocket*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        const auto sent = ::send(tls_of(bio).socket_.native_handle(), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
            return 0;
        }
        *written = static_cast<std::size_t>(sent);
        return 1;
    }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
        BIO_clear_retry_flags(bio);
        auto& tls = tls_of(bio);
        if (tls.inbox_begin_ < tls.inbox_end_) {
            const std::size_t n = std::min(size, tls.inbox_end_ - tls.inbox_begin_);
            std::memcpy(data, tls.inbox_.data() + tls.inbox_begin_, n);
            tls.inbox_begin_ += n;
            *read = n;
            return 1;
        }
        if (tls.input_ended_) {
            // The end or failure a receive met, told as recv would.
            errno = tls.input_errno_;
            return 0;
        }
        const auto got = ::recv(tls.socket_.native_handle(), data, size, 0);
        tls.note_read(size, got < 0 ? 0 : static_cast<std::size_t>(got));
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
            return 0;
        }
        if (got == 0) return 0;  // end of input
        *read = static_cast<std::size_t>(got);
        return 1;
    }

    static long ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv socket");
            if (!m || BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_read_ex(m, read) != 1 ||
                BIO_meth_set_ctrl(m, ctrl) != 1 || BIO_meth_set_create(m, create) != 1)
                invariant_failed("the TLS socket BIO could not be made");
            return m;
        }();
        return made;
    }
};

namespace {

// What OpenSSL's answer means for the operation, after it returned `rc`.
TlsSocket::Step step_after(SSL* ssl, int rc, std::size_t bytes) {
    using Step = TlsSocket::Step;
    if (rc == 1) return Step{Step::Wait::none, {}, bytes};
    const int error = SSL_get_error(ssl, rc);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return Step{Step::Wait::read, {}, 0};
        case SSL_ERROR_WANT_WRITE:
            return Step{Step::Wait::write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            return Step{Step::Wait::none, asio::error::eof, 0};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                const int saved = errno;
                ERR_clear_error();
                if (saved != 0) return Step{Step::Wait::none, {saved, boost::system::system_category()}, 0};
                return Step{Step::Wait::none, asio::ssl::error::stream_truncated, 0};
            }
            [[fallthrough]];
        default: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return Step{Step::Wait::none, asio::ssl::error::stream_truncated, 0};
            if (code == 0) return Step{Step::Wait::none, asio::ssl::error::stream_truncated, 0};
            return Step{Step::Wait::none, {static_cast<int>(code), asio::error::get_ssl_category()}, 0};
        }
    }
}

}  // namespace

Result<std::unique_ptr<TlsSocket>> TlsSocket::make_server(TcpSocket socket, const security::TlsConfig& config) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail(ec.message());
    SSL* ssl = SSL_new(config->native_handle());
    if (!ssl) return fail(security::openssl_error_text("the TLS session could not be made"));
    BIO* bio = BIO_new(SocketBio::method());
    if (!bio) {
        SSL_free(ssl);
        return fail(security::openssl_error_text("the TLS socket could not be made"));
    }
    SSL_set_bio(ssl, bio, bio);
    // Writes of large frames go out record by record and may be retried
    // with the rest of the buffer.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One recv takes whatever has arrived, not a record header then its body.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_accept_state(ssl);
    std::unique_ptr<TlsSocket> tls(new TlsSocket(std::move(socket), ssl));
    BIO_set_data(bio, tls.get());
    return tls;
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

bool TlsSocket::has_input() const { return inbox_begin_ < inbox_end_ || input_ended_ || SSL_has_pending(ssl_) == 1; }

bool TlsSocket::receive_now() {
    if (socket_drained_) return false;
    boost::system::error_code error;
    const std::size_t bytes = socket_.read_some(asio::buffer(inbox_), error);
    if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted) {
        socket_drained_ = error != asio::error::interrupted;
        return false;
    }
    note_read(inbox_.size(), bytes);
    inbox_begin_ = 0;
    inbox_end_ = bytes;
    if (error) {
        // The end or a failure, told to OpenSSL as its own recv would.
        input_ended_ = true;
        input_errno_ =
            error == asio::error::eof || error.category() != boost::system::system_category() ? 0 : error.value();
    }
    return true;
}

TlsSocket::Step TlsSocket::handshake_step() {
    ERR_clear_error();
    return step_after(ssl_, SSL_do_handshake(ssl_), 0);
}

TlsSocket::Step TlsSocket::read_step(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) return Step{};
    ERR_clear_error();
    std::size_t read = 0;
    const int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &read);
    return step_after(ssl_, rc, read);
}

TlsSocket::Step TlsSocket::write_step(asio::const_buffer buffer) {
    if (buffer.size() == 0) return Step{};
    ERR_clear_error();
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written);
    return step_after(ssl_, rc, written);
}

TlsSocket::Step TlsSocket::shutdown_step() {
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl_);
    // 0: ours is sent, the peer's not yet read, which is not waited for.
    if (rc >= 0) return Step{};
    auto step = step_after(ssl_, rc, 0);
    if (step.wait == Step::Wait::read) return Step{};
    return step;
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
    // A blocking close for Beast's synchronous calls: the notification if it
    // goes out at once, then the TCP side.
    (void)stream.next_layer().shutdown_step();
    boost::beast::websocket::teardown(role, stream.next_layer().next_layer(), ec);
}

}  // namespace kiv::hub
