/*
 * Speaks to the "/console" WebSocket over plain TCP or TLS and turns Beast's asynchronous
 * operations into calls that block until a deadline. Each connection has its own io_context, run
 * on the caller's thread and only during a call, so nothing is processed between calls. Connecting
 * goes through TCP, TLS if asked for, the upgrade and then the "welcome" message. The receiving
 * methods all pass through read_frame(), which can take over a read that skim_until() left
 * running. Other operations that miss their deadline close the connection.
 */
#include "kiv/bench/console_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kiv::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// connect() fills plain and connect_tls() fills tls before anything else is called, and the
// helpers below rely on one of them being set. The io_context comes first so that it outlives the
// sockets built on it.
struct ConsoleClient::Io {
    asio::io_context io;
    // Held as long as the stream: its SSL object belongs to this SSL_CTX.
    security::TlsConfig tls_config;
    std::optional<PlainSocket> plain;
    std::optional<TlsSocket> tls;
    beast::flat_buffer buffer;
    // A read that skim_until left running at its deadline; the next read
    // takes it over rather than starting another.
    bool reading = false;
    bool read_done = false;
    boost::system::error_code read_result;

    // Calls f with whichever WebSocket this console has.
    template <class F>
    void with_ws(F&& f) {
        if (tls) f(*tls);
        else f(*plain);
    }
    // Both kinds of socket end in the same TCP stream, so connecting and closing need no
    // distinction.
    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
    bool got_binary() const { return tls ? tls->got_binary() : plain->got_binary(); }

    // Runs the queued operation until it finished or the deadline passed;
    // at the deadline the socket is closed so the operation ends.
    bool run_until(Deadline deadline, const bool& done) {
        if (wait_until(deadline, done)) return true;
        // The handlers write to variables of the calling method through references, so the
        // operation has to be brought to its end before that method returns.
        end_pending();
        return false;
    }

    // As run_until, but what is still running at the deadline stays running.
    bool wait_until(Deadline deadline, const bool& done) {
        // An io_context that ran out of work stays stopped, and without a restart run_one_until()
        // would return 0 at once.
        io.restart();
        while (!done) {
            if (io.run_one_until(deadline) == 0 && !done) {
                // A 0 from run_one_until() can mean that time is up or that the context stopped;
                // the clock tells which.
                if (std::chrono::steady_clock::now() >= deadline) return false;
                io.restart();
            }
        }
        return true;
    }

    // Closes the connection and runs what was pending to its end, so no
    // handler is left referring to the buffer.
    void end_pending() {
        tcp().close();
        io.restart();
        io.run();
    }

    // Starts reading the next message into the buffer, unless a read is
    // still running.
    void start_read() {
        // Has to come before the buffer is cleared, as a read still running is writing into it.
        if (reading) return;
        buffer.clear();
        read_done = false;
        reading = true;
        with_ws([this](auto& ws) {
            ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
                read_result = ec;
                read_done = true;
            });
        });
    }

    Status connect_tcp(std::uint16_t port, Deadline deadline) {
        boost::system::error_code result;
        bool done = false;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        tcp().async_connect(endpoint, [&](boost::system::error_code ec) {
            result = ec;
            done = true;
        });
        if (!run_until(deadline, done)) return fail("console connect timed out");
        if (result) return fail("console could not connect: " + result.message());
        // As a browser does: a small request goes out at once, never held
        // back until the previous one is acknowledged.
        boost::system::error_code nagle_error;
        tcp().socket().set_option(asio::ip::tcp::no_delay(true), nagle_error);
        return ok();
    }

    Status upgrade(std::uint16_t port, Deadline deadline) {
        boost::system::error_code result;
        bool done = false;
        with_ws([&](auto& ws) {
            ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::origin, "http://localhost:5173");
            }));
            // A message above 64 MiB makes the read fail.
            ws.read_message_max(64 * 1024 * 1024);
            ws.async_handshake("127.0.0.1:" + std::to_string(port), "/console", [&](boost::system::error_code ec) {
                result = ec;
                done = true;
            });
        });
        if (!run_until(deadline, done)) return fail("console upgrade timed out");
        if (result) return fail("console upgrade failed: " + result.message());
        return ok();
    }
};

ConsoleClient::ConsoleClient() : io_(std::make_unique<Io>()) {}
ConsoleClient::~ConsoleClient() {
    // A read left running refers to the buffer: it ends before the stream goes.
    if (io_->reading) io_->end_pending();
}

// The one deadline covers TCP, upgrade and welcome together. The client owns the socket from the
// start, so a return on failure closes it.
Result<std::unique_ptr<ConsoleClient>> ConsoleClient::connect(std::uint16_t port, Deadline deadline) {
    std::unique_ptr<ConsoleClient> client(new ConsoleClient());
    auto& io = *client->io_;
    io.plain.emplace(io.io);
    if (auto connected = io.connect_tcp(port, deadline); !connected) return fail(connected.error());
    if (auto upgraded = io.upgrade(port, deadline); !upgraded) return fail(upgraded.error());
    auto welcome = client->receive_type("welcome", deadline);
    if (!welcome) return fail(welcome.error().context("no welcome"));
    return client;
}

// As connect(), with TLS between TCP and the upgrade. The server name is set before the handshake
// because it is part of what the handshake sends.
Result<std::unique_ptr<ConsoleClient>> ConsoleClient::connect_tls(std::uint16_t port, security::TlsConfig config,
                                                                  Deadline deadline) {
    std::unique_ptr<ConsoleClient> client(new ConsoleClient());
    auto& io = *client->io_;
    io.tls_config = std::move(config);
    io.tls.emplace(io.io, *io.tls_config);
    if (auto connected = io.connect_tcp(port, deadline); !connected) return fail(connected.error());
    // The name the hub's certificate carries, whatever address was dialled.
    if (auto named = security::use_hub_server_name(io.tls->next_layer().native_handle()); !named)
        return fail(named.error());
    boost::system::error_code result;
    bool done = false;
    io.tls->next_layer().async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    if (!io.run_until(deadline, done)) return fail("console TLS handshake timed out");
    if (result) return fail("console TLS handshake failed: " + result.message());
    if (auto upgraded = io.upgrade(port, deadline); !upgraded) return fail(upgraded.error());
    auto welcome = client->receive_type("welcome", deadline);
    if (!welcome) return fail(welcome.error().context("no welcome"));
    return client;
}

Status ConsoleClient::send(const nlohmann::json& message, Deadline deadline) {
    // The write refers to this string and does not copy it; run_until() returns only when the
    // write has ended, so a local is enough.
    const auto text = message.dump();
    boost::system::error_code result;
    bool done = false;
    io_->with_ws([&](auto& ws) {
        ws.text(true);
        ws.async_write(asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
    });
    if (!io_->run_until(deadline, done)) return fail("console write timed out");
    if (result) return fail("console write failed: " + result.message());
    return ok();
}

// The caller's bytes are sent from where they lie and have to stay unchanged until the call
// returns.
Status ConsoleClient::send_binary(std::span<const std::uint8_t> message, Deadline deadline) {
    boost::system::error_code result;
    bool done = false;
    io_->with_ws([&](auto& ws) {
        ws.binary(true);
        ws.async_write(asio::buffer(message.data(), message.size()), [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
    });
    if (!io_->run_until(deadline, done)) return fail("console write timed out");
    if (result) return fail("console write failed: " + result.message());
    return ok();
}

// Reads one message of either kind. For a binary one the string is empty and the bytes stay in the
// buffer, spared a copy, until the next read starts. binary is set only on success.
Result<std::string> ConsoleClient::read_frame(Deadline deadline, bool& binary) {
    io_->start_read();
    const bool finished = io_->run_until(deadline, io_->read_done);
    // Right after a timeout as well, since run_until() has by then run the read to its end.
    io_->reading = false;
    if (!finished) return fail("console read timed out");
    if (io_->read_result) return fail("console read failed: " + io_->read_result.message());
    binary = count_frame();
    if (binary) return std::string();
    return beast::buffers_to_string(io_->buffer.data());
}

// Has to be called while the buffer still holds the message. Both read_frame() and skim_until()
// come through here, so a message is counted once whichever of them finishes it.
bool ConsoleClient::count_frame() {
    const bool binary = io_->got_binary();
    if (binary) {
        ++binary_received_;
        binary_bytes_ += io_->buffer.size();
    } else {
        ++text_received_;
        text_bytes_ += io_->buffer.size();
    }
    return binary;
}

// Counts and discards whatever arrives until the deadline, which is the normal end here and not an
// error. That is why it uses wait_until(): the connection stays open, and a message that is half
// in is completed by the next read.
Status ConsoleClient::skim_until(Deadline deadline) {
    for (;;) {
        io_->start_read();
        if (!io_->wait_until(deadline, io_->read_done)) return ok();
        io_->reading = false;
        if (io_->read_result) return fail("console read failed: " + io_->read_result.message());
        (void)count_frame();
    }
}

// Binary messages on the way are counted and passed over. The deadline holds for the whole call,
// not for each message.
Result<nlohmann::json> ConsoleClient::receive(Deadline deadline) {
    for (;;) {
        bool binary = false;
        auto frame = read_frame(deadline, binary);
        if (!frame) return fail(frame.error());
        if (binary) continue;
        // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
        auto parsed = nlohmann::json::parse(*frame, nullptr, false);
        if (parsed.is_discarded()) return fail("the hub sent a text that is not JSON");
        return parsed;
    }
}

// Finds the type without parsing the whole text: {"type":"auth","ok":true} gives auth. It gives
// nothing when the type does not come first, is empty or contains an escape, and receive_text()
// then parses in full.
std::optional<std::string_view> leading_type(std::string_view text) {
    constexpr std::string_view prefix = R"({"type":")";
    if (!text.starts_with(prefix)) return std::nullopt;
    const auto rest = text.substr(prefix.size());
    // Stops at a backslash as well as a quote, because an escaped value would differ from its raw
    // characters.
    const auto end = rest.find_first_of("\"\\");
    if (end == std::string_view::npos || rest[end] != '"' || end == 0) return std::nullopt;
    return rest.substr(0, end);
}

Result<ConsoleText> ConsoleClient::receive_text(Deadline deadline) {
    for (;;) {
        bool binary = false;
        auto frame = read_frame(deadline, binary);
        if (!frame) return fail(frame.error());
        if (binary) continue;
        ConsoleText out;
        if (const auto type = leading_type(*frame)) {
            // Copied before the frame is moved below, as the view points into it.
            out.type = std::string(*type);
        } else {
            auto parsed = nlohmann::json::parse(*frame, nullptr, false);
            if (parsed.is_discarded()) return fail("the hub sent a text that is not JSON");
            out.type = parsed.value("type", "");
        }
        out.text = std::move(*frame);
        return out;
    }
}

// Gives the size of the next binary message, whose bytes stay in the buffer for receive_picture().
// Texts before it are counted and dropped.
Result<std::size_t> ConsoleClient::receive_binary(Deadline deadline) {
    for (;;) {
        bool binary = false;
        auto frame = read_frame(deadline, binary);
        if (!frame) return fail(frame.error());
        if (binary) return io_->buffer.size();
    }
}

std::optional<ConsolePicture> read_console_picture(std::span<const std::uint8_t> message) {
    // Tag, version and the id's length, the id, then 8 + 2 + 2 + 1 bytes.
    if (message.size() < 3 || message[0] != 0x54 || message[1] != 1) return std::nullopt;
    const std::size_t id_length = message[2];
    // An id of 4 characters needs 3 + 4 + 13 = 20 bytes. This check keeps the reads below within
    // the message.
    if (id_length == 0 || id_length > 64 || message.size() < 3 + id_length + 13) return std::nullopt;
    ConsolePicture picture;
    picture.device_id.assign(reinterpret_cast<const char*>(message.data() + 3), id_length);
    // The first byte is the most significant: if the last two are 1 and 2 and the others 0, the
    // result is 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < 8; ++i) picture.taken_at_ms = picture.taken_at_ms << 8 | message[3 + id_length + i];
    // The size of the whole message, its head included.
    picture.bytes = message.size();
    return picture;
}

// A binary message of another form is a success with an empty optional; an error means that
// nothing could be read.
Result<std::optional<ConsolePicture>> ConsoleClient::receive_picture(Deadline deadline) {
    auto size = receive_binary(deadline);
    if (!size) return fail(size.error());
    const auto data = io_->buffer.cdata();
    return read_console_picture({static_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Messages of other types are dropped on the way, so a caller that needs them has to read them
// first.
Result<nlohmann::json> ConsoleClient::receive_type(std::string_view type, Deadline deadline) {
    for (;;) {
        auto event = receive(deadline);
        if (!event) return event;
        if (event->value("type", "") == type) return event;
    }
}

// False means that the login was refused, an error that no usable answer came. The number in the
// request id goes up with each call.
Result<bool> ConsoleClient::login(std::string_view name, std::string_view pin, Deadline deadline) {
    const auto request_id = "login-" + std::to_string(next_request_++);
    if (auto sent = send({{"type", "login"}, {"request_id", request_id}, {"name", name}, {"pin", pin}}, deadline);
        !sent) {
        return fail(sent.error());
    }
    for (;;) {
        auto auth = receive_type("auth", deadline);
        if (!auth) return fail(auth.error());
        // An answer to another login, such as an earlier one that was given up, is passed over.
        if ((*auth).value("request_id", "") != request_id) continue;
        return (*auth)["result"].value("ok", false);
    }
}

// Ends the connection with no WebSocket close message, so the other side sees it break off.
void ConsoleClient::drop() {
    boost::system::error_code ignored;
    io_->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    io_->tcp().close();
}

}  // namespace kiv::bench
