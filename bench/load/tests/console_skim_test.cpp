#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kiv/bench/console_client.hpp"

namespace kiv::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// A console that skims until a deadline that falls inside a message keeps its
// connection, and its next read gets that message whole.
TEST(ConsoleSkim, AMessageHalfReadAtTheDeadlineIsTheNextReadsWhole) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    const std::string head = R"({"type":"big","x":")" + std::string(100'000, 'a');
    const std::string tail = R"("})";
    std::string server_got;

    std::thread server([&] {
        beast::websocket::stream<tcp::socket> ws(acceptor.accept());
        ws.accept();
        ws.text(true);
        for (const char* text : {R"({"type":"welcome"})", R"({"type":"e1"})", R"({"type":"e2"})"}) {
            ws.write(asio::buffer(std::string(text)));
        }
        // The first part of a message, then nothing until the console speaks.
        ws.write_some(false, asio::buffer(head));
        beast::flat_buffer request;
        ws.read(request);
        server_got = beast::buffers_to_string(request.data());
        ws.write_some(true, asio::buffer(tail));
        beast::error_code ignored;
        ws.read(request, ignored);
    });

    auto console = ConsoleClient::connect(port, Clock::now() + 5s);
    ASSERT_TRUE(console) << console.error().full_text();
    ASSERT_TRUE((*console)->skim_until(Clock::now() + 300ms));
    EXPECT_EQ((*console)->text_received(), 3u);  // the welcome and both events

    ASSERT_TRUE((*console)->send({{"type", "ping"}}, Clock::now() + 5s));
    auto big = (*console)->receive_text(Clock::now() + 5s);
    ASSERT_TRUE(big) << big.error().full_text();
    EXPECT_EQ(big->type, "big");
    EXPECT_EQ(big->text, head + tail);
    EXPECT_EQ((*console)->text_received(), 4u);
    console->reset();
    server.join();
    EXPECT_EQ(server_got, R"({"type":"ping"})");
}

// A console that skims with nothing to read past its deadline still reads
// what comes afterwards, and one whose hub has gone gets an error.
TEST(ConsoleSkim, QuietThenClosed) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        beast::websocket::stream<tcp::socket> ws(acceptor.accept());
        ws.accept();
        ws.text(true);
        ws.write(asio::buffer(std::string(R"({"type":"welcome"})")));
        beast::flat_buffer request;
        ws.read(request);
        ws.write(asio::buffer(std::string(R"({"type":"answer"})")));
        ws.close(beast::websocket::close_code::normal);
    });

    auto console = ConsoleClient::connect(port, Clock::now() + 5s);
    ASSERT_TRUE(console) << console.error().full_text();
    ASSERT_TRUE((*console)->skim_until(Clock::now() + 100ms));
    ASSERT_TRUE((*console)->send({{"type", "ask"}}, Clock::now() + 5s));
    auto answer = (*console)->receive_text(Clock::now() + 5s);
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->type, "answer");
    EXPECT_FALSE((*console)->skim_until(Clock::now() + 5s));
    server.join();
}

}  // namespace
}  // namespace kiv::bench
