// What an upgraded WebSocket on the plain console port puts on the wire, read
// as raw bytes below Beast's client: each message one unmasked final frame,
// whatever its size; a close frame with the code and reason; and a server
// shutdown that ends a connection still open.

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/net/http_server.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Starts the plain server on a loopback port and uses Beast's client only for the handshake and
// for sending, then reads the answers from the raw socket beneath it, so that header bits and
// frame boundaries stay visible. In each test the route waits for a first message, and the test
// rebuilds the expected messages with the same function the route writes from. The server's
// io_context is handed to IoThreads, while the client's runs only inside the raw reads, on the
// test's own thread. Both tests end by sending the shutdown and requiring the server's future to
// become ready with success.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Index 25 is 'z' and 26 is 'a' again, so a chunk that is shifted or swapped shows up unless
    // the offset is a multiple of 26. Plain letters also keep a text message valid UTF-8 at every
    // size.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

struct Message {
    bool text;
    std::string data;
};

// What the route writes once the client says "go".
std::vector<Message> messages_to_write() {
    // The sizes sit on the edges of the length encoding: 125 is the last that fits the 7-bit
    // field, 126 the first to need two extra bytes, and 70'000 is past 65'535 and needs eight. The
    // empty message is a bare two-byte header. The short last one shows that the stream is still
    // in step after the large ones.
    return {
        {true, ""},
        {true, R"({"type":"lab","name":"Lab 4"})"},
        {true, pattern(125)},
        {true, pattern(126)},
        {true, pattern(4096)},
        {true, pattern(4097)},
        {false, pattern(70'000)},
        {true, pattern(1'200'000)},
        {true, "after the large ones"},
    };
}

// Codes 4000 to 4999 are left to applications by the WebSocket standard. On the wire this one is
// the bytes 0x0F 0xA1.
constexpr std::uint16_t close_code = 4001;
const std::string close_reason = "frames written";

// One frame as parsed from the wire. The payload is whatever follows the length, because frame()
// reads no masking key: frames from a server carry none.
struct Frame {
    bool fin = false;
    bool masked = false;
    unsigned opcode = 0;
    std::string payload;
};

// Raw bytes from the socket under a client WebSocket, each read bounded in
// time so that a hub that writes less fails the test instead of hanging it.
class RawReader {
public:
    // Keeps references only, so both must outlive the reader, and io must be the context the
    // socket was made with or the reads would never complete.
    RawReader(asio::io_context& io, tcp::socket& socket) : io_(io), socket_(socket) {}

    // Returns true only when all the bytes came. An end of stream part way counts as failure, and
    // last_error is set on every path.
    bool read_exactly(void* data, std::size_t size) {
        bool done = false;
        boost::system::error_code result;
        asio::async_read(socket_, asio::buffer(data, size), [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        // A run that finishes its work leaves the context stopped, and without the restart the
        // next run_for would return at once with the read still pending.
        io_.restart();
        // Returns as soon as the read's handler has run, since no other work is left, so the ten
        // seconds are spent only when the bytes don't come.
        io_.run_for(10s);
        if (!done) {
            // The pending handler refers to done and result on this stack and to the caller's
            // buffer. Cancelling and then running the context lets it finish before they go away.
            socket_.cancel();
            io_.restart();
            io_.run_for(1s);
            // The cancelled read reports an abort, so the timeout is recorded in its place and a
            // caller can tell a silent peer from a closed connection.
            last_error = asio::error::timed_out;
            return false;
        }
        last_error = result;
        return !result;
    }

    // Takes exactly one frame off the socket, leaving it at the next header. It needs up to three
    // reads (header, extended length, payload), each with its own time limit, and returns nothing
    // if one of them fails.
    std::optional<Frame> frame() {
        std::array<std::uint8_t, 2> head{};
        if (!read_exactly(head.data(), head.size())) return std::nullopt;
        Frame frame;
        // A first byte of 0x81 gives fin set and opcode 1, a whole text message. 0x01 would be the
        // first piece of a fragmented one.
        frame.fin = (head[0] & 0x80) != 0;
        frame.opcode = head[0] & 0x0F;
        frame.masked = (head[1] & 0x80) != 0;
        std::uint64_t size = head[1] & 0x7F;
        // 126 and 127 are not lengths but markers, for a 16-bit and a 64-bit length that follows.
        if (size >= 126) {
            std::array<std::uint8_t, 8> extended{};
            const std::size_t count = size == 126 ? 2 : 8;
            if (!read_exactly(extended.data(), count)) return std::nullopt;
            size = 0;
            // The length is big-endian: the bytes 0x10 0x01 give 0x10, then 0x1001, which is 4097.
            for (std::size_t i = 0; i < count; ++i) size = (size << 8) | extended[i];
        }
        frame.payload.resize(size);
        if (size > 0 && !read_exactly(frame.payload.data(), size)) return std::nullopt;
        return frame;
    }

    boost::system::error_code last_error;

private:
    asio::io_context& io_;
    tcp::socket& socket_;
};

TEST(WebSocketFrames, EachMessageIsOneFrameThenTheCloseAndShutdownEndTheConnection) {
    asio::io_context io;
    auto acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose a free port. It has to be read here because the acceptor is
    // moved into the server below.
    const auto port = acceptor->local_endpoint().port();

    // "go" has the route write every message and close; anything else has it
    // read on until the connection ends, which it reports.
    std::promise<boost::system::error_code> staying_ended;
    auto router = std::make_shared<Router>();
    router->get("/frames", [&](const HttpRequest&, const ConnectionInfo&, const PathParams&) -> asio::awaitable<RouteAnswer> {
        Upgrade upgrade;
        upgrade.on_upgraded = [&](std::unique_ptr<WebSocket> socket) {
            if (!socket) return;
            // Shared ownership lets the coroutine hold the connection through its capture, so the
            // socket lives until the coroutine returns, well after this callback has.
            std::shared_ptr<WebSocket> ws = std::move(socket);
            asio::co_spawn(
                ws->executor(),
                [ws, &staying_ended]() -> asio::awaitable<void> {
                    auto first = co_await ws->read();
                    if (first.error) co_return;
                    if (first.data != "go") {
                        for (;;) {
                            auto next = co_await ws->read();
                            if (next.error) {
                                // A promise takes one value, so only a single connection in this
                                // test may go down this branch. The "go" client never does.
                                staying_ended.set_value(next.error);
                                co_return;
                            }
                        }
                    }
                    for (const auto& message : messages_to_write()) {
                        boost::system::error_code ec;
                        if (message.text) {
                            auto text = message.data;
                            ec = co_await ws->write_text(std::move(text));
                        } else {
                            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(message.data.begin(),
                                                                                           message.data.end());
                            ec = co_await ws->write_binary(std::move(bytes));
                        }
                        if (ec) co_return;
                    }
                    auto reason = close_reason;
                    co_await ws->close(close_code, std::move(reason));
                },
                asio::detached);
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    });
    auto shutdown = std::make_shared<ShutdownSender>(0);
    auto served = asio::co_spawn(io, serve_plain(std::move(acceptor), router, shutdown->subscribe()), asio::use_future);
    testing::IoThreads threads(io);

    asio::io_context client_io;
    auto connect = [&](websocket::stream<tcp::socket>& client, const std::string& first) {
        client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        client.handshake("127.0.0.1", "/frames");
        // The route writes nothing before it gets this message, so the handshake can't have read
        // the start of a frame into Beast's own buffer, and the raw reads begin on a header.
        client.write(asio::buffer(first));
    };

    {
        websocket::stream<tcp::socket> client(client_io);
        connect(client, "go");
        RawReader reader(client_io, client.next_layer());
        const auto expected = messages_to_write();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i) + " of " + std::to_string(expected[i].data.size()) + " bytes");
            auto frame = reader.frame();
            ASSERT_TRUE(frame) << reader.last_error.message();
            EXPECT_TRUE(frame->fin);
            EXPECT_FALSE(frame->masked);
            EXPECT_EQ(frame->opcode, expected[i].text ? 0x1u : 0x2u);
            EXPECT_EQ(frame->payload.size(), expected[i].data.size());
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print payloads of up to 1.2
            // million bytes.
            EXPECT_TRUE(frame->payload == expected[i].data);
        }
        auto closing = reader.frame();
        ASSERT_TRUE(closing) << reader.last_error.message();
        EXPECT_TRUE(closing->fin);
        EXPECT_EQ(closing->opcode, 0x8u);
        // The code takes the first two bytes and the reason the rest, so a shorter payload must
        // stop the test before they are indexed.
        ASSERT_GE(closing->payload.size(), 2u);
        // Each byte goes through an unsigned type first: 0xA1 in a signed char is negative, and
        // its sign bits would overwrite the high byte. Here 0x0F00 | 0xA1 gives 4001.
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(closing->payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(closing->payload[1]));
        EXPECT_EQ(code, close_code);
        EXPECT_EQ(closing->payload.substr(2), close_reason);
    }

    // A connection still open when the server stops is ended by it.
    websocket::stream<tcp::socket> staying(client_io);
    connect(staying, "stay");
    auto ended = staying_ended.get_future();
    // Shows that the connection was still open before the shutdown. Otherwise one that ended early
    // by itself would pass the checks below.
    EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
    shutdown->send(1);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    RawReader reader(client_io, staying.next_layer());
    std::uint8_t byte = 0;
    EXPECT_FALSE(reader.read_exactly(&byte, 1));
    // The failed read alone could mean mere silence, so a timeout is ruled out: the socket itself
    // must have ended, without one more byte.
    EXPECT_NE(reader.last_error, asio::error::timed_out) << reader.last_error.message();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

// A run of frames written together, with pings from the client arriving
// while it is written: every message still arrives whole, in order and one
// frame each, and the pongs come only between messages.
std::vector<Message> run_to_write() {
    std::vector<Message> run;
    for (int i = 0; i < 1500; ++i) run.push_back({true, R"({"type":"device","n":)" + std::to_string(i) + "}"});
    run.push_back({false, pattern(70'000)});  // above what the run keeps, between kept ones
    // Sizes run from 100 to 399 and cross from the short to the two-byte length between i = 25 and
    // i = 26, while text and binary alternate.
    for (int i = 0; i < 300; ++i) run.push_back({i % 2 == 0, pattern(100 + static_cast<std::size_t>(i))});
    run.push_back({true, pattern(16 * 1024)});
    run.push_back({true, pattern(16 * 1024 + 1)});
    run.push_back({true, pattern(1'200'000)});
    for (int i = 0; i < 50; ++i) run.push_back({true, pattern(60'000)});  // runs past what one send keeps
    run.push_back({true, "last of the run"});
    return run;
}

TEST(WebSocketFrames, ARunOfFramesArrivesWholeAndInOrderWithPongsOnlyBetweenMessages) {
    asio::io_context io;
    auto acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();

    auto router = std::make_shared<Router>();
    router->get("/run", [&](const HttpRequest&, const ConnectionInfo&, const PathParams&) -> asio::awaitable<RouteAnswer> {
        Upgrade upgrade;
        upgrade.on_upgraded = [&](std::unique_ptr<WebSocket> socket) {
            if (!socket) return;
            std::shared_ptr<WebSocket> ws = std::move(socket);
            asio::co_spawn(
                ws->executor(),
                [ws]() -> asio::awaitable<void> {
                    auto first = co_await ws->read();
                    if (first.error || first.data != "run") co_return;
                    // Reading on answers the pings while the run is written,
                    // and the client's "close" lets the close frame follow.
                    auto close_asked = std::make_shared<asio::steady_timer>(ws->executor(),
                                                                            asio::steady_timer::time_point::max());
                    // Runs beside the writer on the connection's executor, so that a read is
                    // pending throughout the run. It stops at the first read error, which comes
                    // when the connection ends.
                    asio::co_spawn(
                        ws->executor(),
                        [ws, close_asked]() -> asio::awaitable<void> {
                            for (;;) {
                                auto next = co_await ws->read();
                                if (next.error) co_return;
                                if (next.data == "close") close_asked->cancel();
                            }
                        },
                        asio::detached);
                    std::vector<OutFrame> frames;
                    for (const auto& message : run_to_write()) {
                        // Texts both owned and shared with other writers.
                        if (message.text && frames.size() % 3 == 0) {
                            // Of the texts, those at positions 0, 3, 6 and so on go in as shared
                            // strings and the others as owned ones, which mixes both kinds within
                            // a single run.
                            frames.emplace_back(std::make_shared<const std::string>(message.data));
                        } else if (message.text) {
                            frames.emplace_back(message.data);
                        } else {
                            frames.emplace_back(std::make_shared<const std::vector<std::uint8_t>>(message.data.begin(),
                                                                                                  message.data.end()));
                        }
                    }
                    if (co_await ws->write_frames(std::move(frames))) co_return;
                    // The wait ends by cancellation, which is an error. as_tuple returns it as a
                    // value; thrown, it would leave the coroutine before the close is written.
                    co_await close_asked->async_wait(asio::as_tuple(asio::use_awaitable));
                    auto reason = close_reason;
                    co_await ws->close(close_code, std::move(reason));
                },
                asio::detached);
        };
        co_return RouteAnswer::websocket(std::move(upgrade));
    });
    auto shutdown = std::make_shared<ShutdownSender>(0);
    auto served = asio::co_spawn(io, serve_plain(std::move(acceptor), router, shutdown->subscribe()), asio::use_future);
    testing::IoThreads threads(io);

    asio::io_context client_io;
    websocket::stream<tcp::socket> client(client_io);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.handshake("127.0.0.1", "/run");
    client.write(asio::buffer(std::string("run")));
    const std::vector<std::string> pings{"ping one", "ping two", "ping three"};
    // Sent straight after "run" without waiting for any answer, so they can reach the server while
    // it writes. Distinct payloads let the pongs be matched in order.
    for (const auto& ping : pings) client.ping(websocket::ping_data(ping.c_str()));

    RawReader reader(client_io, client.next_layer());
    const auto expected = run_to_write();
    std::vector<std::string> pongs;
    // The index moves only when a message has matched, so a pong uses up no expected entry.
    for (std::size_t i = 0; i < expected.size();) {
        SCOPED_TRACE("message " + std::to_string(i) + " of " + std::to_string(expected[i].data.size()) + " bytes");
        auto frame = reader.frame();
        ASSERT_TRUE(frame) << reader.last_error.message();
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        if (frame->opcode == 0xA) {
            pongs.push_back(frame->payload);
            continue;
        }
        // These checks stop the test at the first difference, because after a lost or reordered
        // message every later comparison would fail too.
        ASSERT_EQ(frame->opcode, expected[i].text ? 0x1u : 0x2u);
        ASSERT_EQ(frame->payload.size(), expected[i].data.size());
        ASSERT_TRUE(frame->payload == expected[i].data);
        ++i;
    }
    client.write(asio::buffer(std::string("close")));
    std::optional<Frame> closing;
    // Pongs may still follow the last message, so they are collected until the first frame of
    // another kind, which must be the close.
    for (;;) {
        closing = reader.frame();
        ASSERT_TRUE(closing) << reader.last_error.message();
        if (closing->opcode != 0xA) break;
        pongs.push_back(closing->payload);
    }
    EXPECT_EQ(closing->opcode, 0x8u);
    ASSERT_GE(closing->payload.size(), 2u);
    EXPECT_EQ(closing->payload.substr(2), close_reason);
    // Each pong echoes its ping's payload, so equality means that none was lost, repeated or
    // answered out of order.
    EXPECT_EQ(pongs, pings);

    shutdown->send(1);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace kiv::hub
