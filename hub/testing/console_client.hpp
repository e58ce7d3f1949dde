#pragma once

// A console over a real WebSocket to a hub served on loopback, blocking: each
// read gives up after a time limit, so a hub that never answers fails the
// test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace kiv::hub::testing {

// A hello of a protocol the hub does not speak: its answer comes after
// everything the hub sent before it.
inline nlohmann::json sentinel_hello() { return {{"type", "hello"}, {"protocol", 9}}; }

inline nlohmann::json sentinel_answer() {
    return {{"type", "error"}, {"message", "console speaks protocol 9; this hub speaks 1"}};
}

inline nlohmann::json login_request(const std::string& name, const std::string& pin) {
    return {{"type", "login"}, {"request_id", "l"}, {"name", name}, {"pin", pin}};
}

class ConsoleClient {
public:
    // Connects to the console route and reads the welcome.
    ConsoleClient(boost::asio::io_context& io, unsigned short port,
                  std::chrono::seconds read_limit = std::chrono::seconds(10))
        : ws_(io) {
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval limit{static_cast<time_t>(read_limit.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws_.handshake("127.0.0.1", "/console");
        welcome = recv();
    }

    void send(const nlohmann::json& message) { ws_.write(boost::asio::buffer(message.dump())); }

    nlohmann::json recv() {
        boost::beast::flat_buffer buffer;
        ws_.read(buffer);
        return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
    }

    // Everything that came before the answer to a sentinel hello, which is
    // read too.
    std::vector<nlohmann::json> drain() {
        send(sentinel_hello());
        const auto answer = sentinel_answer();
        std::vector<nlohmann::json> before;
        for (auto event = recv(); event != answer; event = recv()) before.push_back(std::move(event));
        return before;
    }

    // True when nothing came before the answer to a sentinel hello.
    bool quiet() { return drain().empty(); }

    nlohmann::json welcome;

private:
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace kiv::hub::testing
