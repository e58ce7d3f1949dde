// A reader of an upgraded WebSocket says whether its read is served from
// bytes already received (a peer sent several messages in one write), and a
// wake asked for meanwhile comes once the reader waits: at once when its next
// read goes to the socket, or after the read when it goes on to something
// else.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/net/http_server.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the server saw, each observation taken on the connection's strand.
struct Seen {
    std::string messages;
    bool waiting_for_a = false;
    bool busy_reading_c = false;         // "c" came with "b"
    bool woken_before_c_returned = true;
    bool woken_once_reader_went_on = false;  // to a timer
    bool busy_reading_d = false;
    bool woken_before_d_returned = true;
    bool woken_when_e_read_waits = false;    // that read goes to the socket
    bool waiting_for_e = false;
};

// A client frame, masked with a zero key as every client frame must be.
std::string masked_text(const std::string& text) {
    std::string frame{'\x81', static_cast<char>(0x80 | text.size()), '\0', '\0', '\0', '\0'};
    return frame + text;
}

asio::awaitable<void> observe(std::shared_ptr<WebSocket> ws, std::shared_ptr<std::promise<Seen>> done) {
    auto ex = ws->executor();
    Seen seen;
    bool woken = false;
    auto wake = [&woken] { woken = true; };
    // Posted before a read starts, an observation runs while it is under way.
    auto during_next_read = [&](auto look) { asio::post(ex, look); };

    during_next_read([&] { seen.waiting_for_a = !ws->reading_received_bytes(); });
    seen.messages += (co_await ws->read()).data;
    co_await ws->write_text("send");

    // The client's one write of "b", "c" and "d" arrives in one segment,
    // taken whole by the read of "b".
    seen.messages += (co_await ws->read()).data;

    during_next_read([&] {
        seen.busy_reading_c = ws->reading_received_bytes();
        if (seen.busy_reading_c) ws->wake_when_reading_waits(wake);
    });
    seen.messages += (co_await ws->read()).data;
    seen.woken_before_c_returned = woken;
    asio::steady_timer pause(ex, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    seen.woken_once_reader_went_on = woken;

    woken = false;
    during_next_read([&] {
        seen.busy_reading_d = ws->reading_received_bytes();
        if (seen.busy_reading_d) ws->wake_when_reading_waits(wake);
    });
    seen.messages += (co_await ws->read()).data;
    seen.woken_before_d_returned = woken;

    // Nothing more was sent: this read waits for the client, which sends
    // "e" once told.
    during_next_read([&] {
        seen.woken_when_e_read_waits = woken;
        seen.waiting_for_e = !ws->reading_received_bytes();
        asio::co_spawn(ex, ws->write_text("more"), asio::detached);
    });
    seen.messages += (co_await ws->read()).data;
    done->set_value(seen);
}

// A server whose one route hands each upgraded connection to `serve`, and
// a client connected to it.
class ReadingServer {
public:
    using Serve = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

    explicit ReadingServer(Serve serve) {
        auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor->local_endpoint().port();
        auto router = std::make_shared<Router>();
        router->get("/read", [serve](const HttpRequest&, const ConnectionInfo&,
                                     const PathParams&) -> asio::awaitable<RouteAnswer> {
            Upgrade upgrade;
            upgrade.on_upgraded = [serve](std::unique_ptr<WebSocket> socket) {
                if (!socket) return;
                std::shared_ptr<WebSocket> ws = std::move(socket);
                asio::co_spawn(ws->executor(), serve(ws), asio::detached);
            };
            co_return RouteAnswer::websocket(std::move(upgrade));
        });
        served_ = asio::co_spawn(io_, serve_plain(std::move(acceptor), router, shutdown_->subscribe()),
                                 asio::use_future);
        threads_.emplace(io_);
        client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        client.handshake("127.0.0.1", "/read");
    }

    ~ReadingServer() {
        shutdown_->send(1);
        EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }

    // The next message from the server, or "" after 5 s without one.
    std::string next_message() {
        boost::beast::flat_buffer buffer;
        bool done = false;
        client.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { done = !ec; });
        client_io_.restart();
        client_io_.run_for(5s);
        if (!done) return "";
        return boost::beast::buffers_to_string(buffer.data());
    }

private:
    asio::io_context io_;
    asio::io_context client_io_;
    std::shared_ptr<ShutdownSender> shutdown_ = std::make_shared<ShutdownSender>(0);
    std::future<Result<void>> served_;
    std::optional<testing::IoThreads> threads_;

public:
    boost::beast::websocket::stream<tcp::socket> client{client_io_};
};

TEST(WebSocketReading, AReaderBusyWithReceivedMessagesSaysSoAndIsWokenOnceItWaits) {
    auto done = std::make_shared<std::promise<Seen>>();
    ReadingServer server([done](std::shared_ptr<WebSocket> ws) { return observe(std::move(ws), done); });
    auto& client = server.client;
    client.write(asio::buffer(std::string("a")));
    EXPECT_EQ(server.next_message(), "send");
    asio::write(client.next_layer(), asio::buffer(masked_text("b") + masked_text("c") + masked_text("d")));
    EXPECT_EQ(server.next_message(), "more");
    client.write(asio::buffer(std::string("e")));

    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto seen = result.get();
    EXPECT_EQ(seen.messages, "abcde");
    EXPECT_TRUE(seen.waiting_for_a);
    EXPECT_TRUE(seen.busy_reading_c);
    EXPECT_FALSE(seen.woken_before_c_returned);
    EXPECT_TRUE(seen.woken_once_reader_went_on);
    EXPECT_TRUE(seen.busy_reading_d);
    EXPECT_FALSE(seen.woken_before_d_returned);
    EXPECT_TRUE(seen.woken_when_e_read_waits);
    EXPECT_TRUE(seen.waiting_for_e);
}

// Reads "a", then one more message, having said while that read began
// whether it was served from received bytes and, if so, asked for a wake
// that tells the client "rest".
asio::awaitable<void> read_after_a(std::shared_ptr<WebSocket> ws, std::shared_ptr<std::promise<std::string>> done,
                                   std::shared_ptr<bool> busy) {
    auto ex = ws->executor();
    if ((co_await ws->read()).data != "a") co_return;
    asio::post(ex, [ws, busy, ex] {
        *busy = ws->reading_received_bytes();
        if (*busy) ws->wake_when_reading_waits([ws, ex] { asio::co_spawn(ex, ws->write_text("rest"), asio::detached); });
    });
    done->set_value((co_await ws->read()).data);
}

// A message of which only a part came with the one before: its read starts
// on received bytes and then waits for the rest, and the wake comes then,
// while the read is still under way.
TEST(WebSocketReading, AReadThatWaitsForTheRestOfItsMessageWakesAtOnce) {
    const std::string long_message(100, 'x');
    auto done = std::make_shared<std::promise<std::string>>();
    auto busy = std::make_shared<bool>(false);
    ReadingServer server([done, busy](std::shared_ptr<WebSocket> ws) { return read_after_a(std::move(ws), done, busy); });
    auto& client = server.client;
    // "a", then the frame of the long message cut after 40 bytes of it.
    const std::string whole = masked_text("a") + std::string{'\x81', static_cast<char>(0x80 | 100), '\0', '\0', '\0', '\0'} +
                              long_message;
    const std::size_t cut = masked_text("a").size() + 6 + 40;
    asio::write(client.next_layer(), asio::buffer(whole.substr(0, cut)));
    EXPECT_EQ(server.next_message(), "rest") << "no wake while the read waited";
    asio::write(client.next_layer(), asio::buffer(whole.substr(cut)));

    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), long_message);
    EXPECT_TRUE(*busy);
}

}  // namespace
}  // namespace kiv::hub
