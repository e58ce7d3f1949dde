/*
 * Provides both loopback ends on Boost.Asio. The server runs its handlers on one thread of its
 * own: it accepts, shakes hands, reports the outcome, greets and shuts down, and is ready for
 * another client meanwhile. Outcomes cross to the test's thread through a queue guarded by
 * outcomes_lock_. The client runs connect, handshake and read as nested handlers on the calling
 * thread and returns what it has gathered.
 */
#include "tls_harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace kiv::security::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {
// Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed here. A negative
// length means failure and gives an empty Der.
Der der_of(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    Der out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

const tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }
}  // namespace

// Port 0 lets the system choose, so port_ is read back from the bound acceptor. The first accept
// is queued before the thread starts; without pending work run() would return at once.
LoopbackServer::LoopbackServer(TlsConfig config)
    : config_(std::move(config)), acceptor_(io_, loopback(0)), port_(acceptor_.local_endpoint().port()) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
    // stop() makes run() return even with connections still open, so the join does not wait for
    // clients.
    io_.stop();
    thread_.join();
}

void LoopbackServer::report(Outcome outcome) {
    {
        std::lock_guard outcomes_lock(outcomes_lock_);
        outcomes_.push_back(std::move(outcome));
    }
    outcome_ready_.notify_all();
}

std::optional<Outcome> LoopbackServer::next(std::chrono::seconds deadline) {
    std::unique_lock outcomes_lock(outcomes_lock_);
    // The predicate also catches an outcome that was queued before this call. Outcomes come in the
    // order in which handshakes ended.
    if (!outcome_ready_.wait_for(outcomes_lock, deadline, [&] { return !outcomes_.empty(); })) return std::nullopt;
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
}

void LoopbackServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto stream = std::make_shared<Stream>(std::move(socket), *config_);
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(15));
        // One timer bounds handshake, greeting and shutdown together. Cancelling it runs this
        // handler with an error, so the socket is closed only when the 15 seconds really ran out.
        timer->async_wait([stream](boost::system::error_code ec) {
            if (!ec) stream->lowest_layer().close();
        });
        stream->async_handshake(Stream::server, [this, stream, timer](boost::system::error_code ec) {
            Outcome outcome;
            outcome.handshake_ok = !ec;
            outcome.error = ec ? ec.message() : "";
            if (!ec)
                if (X509* peer = SSL_get0_peer_certificate(stream->native_handle())) outcome.peer_certificate = der_of(peer);
            // Reported before the greeting is sent, so a test that has the outcome may still have
            // to wait for the greeting.
            report(std::move(outcome));
            if (ec) {
                timer->cancel();
                return;
            }
            // async_write does not copy its buffer, so the handler holds the string until the
            // write is done.
            auto text = std::make_shared<std::string>(std::string(greeting) + "\n");
            asio::async_write(*stream, asio::buffer(*text), [stream, timer, text](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    timer->cancel();
                    return;
                }
                stream->async_shutdown([stream, timer](boost::system::error_code) {
                    timer->cancel();
                    boost::system::error_code ignored;
                    stream->lowest_layer().close(ignored);
                });
            });
        });
        // Queued without waiting for the handshake above, so a slow client does not block the next
        // one.
        accept();
    });
}

Outcome connect_client(const TlsConfig& config, unsigned short port, ClientOptions options) {
    asio::io_context io;
    Stream stream(io, *config);
    Outcome outcome;
    if (options.send_server_name && !use_hub_server_name(stream.native_handle())) {
        outcome.error = "could not set the server name";
        return outcome;
    }
    std::string received;
    stream.lowest_layer().async_connect(loopback(port), [&](boost::system::error_code ec) {
        if (ec) {
            outcome.error = ec.message();
            return;
        }
        stream.async_handshake(Stream::client, [&](boost::system::error_code ec) {
            if (ec) {
                outcome.error = ec.message();
                return;
            }
            outcome.handshake_ok = true;
            // On the client side this chain includes the server's own certificate first. OpenSSL
            // keeps ownership, so the entries are copied as DER and nothing is freed.
            if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle()))
                for (int i = 0; i < sk_X509_num(chain); ++i) outcome.peer_chain.push_back(der_of(sk_X509_value(chain, i)));
            if (!options.wait_for_greeting) return;
            // Reads until the server closes, so the handler gets an error even in the good case;
            // success is judged by the received text.
            asio::async_read(stream, asio::dynamic_buffer(received), [&](boost::system::error_code ec, std::size_t) {
                outcome.greeted = received.find(greeting) != std::string::npos;
                // Tickets come before the greeting, so any would be in by now.
                outcome.resumable = SSL_SESSION_is_resumable(SSL_get0_session(stream.native_handle())) == 1;
                if (!outcome.greeted) outcome.error = ec.message();
            });
        });
    });
    // Returns once no handler is left, or after 20 seconds with the outcome as far as it got,
    // perhaps with an empty error.
    io.run_for(std::chrono::seconds(20));
    return outcome;
}

void send_garbage(unsigned short port, std::string_view bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
    boost::system::error_code ignored;
    // Ends our sending side only, so the server's closing can still be read. The loop below stops
    // on the first error, which includes the end of the stream.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the server to drop us, so its outcome is in.
    char sink[256];
    while (!ignored) socket.read_some(asio::buffer(sink), ignored);
}

}  // namespace kiv::security::testing
