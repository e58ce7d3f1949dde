#pragma once

// A stand-in for the hub's PC listener in these tests: real TLS 1.3 with the
// security library's server configuration of a lab made in the test, a real
// Beast WebSocket, loopback port 0. Each upgraded connection runs a script
// the test gives. The hub's own "/agent" and "/pair" are tested against this
// program where they are built.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/security/lab_ca.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/pc_folder.hpp"

namespace kiv::sim_agent::testing {

using ServerSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct TestLab {
    security::LabCa ca;
    security::HubCertificate hub;
    security::TlsConfig server_tls;  // the PC listener's: client certificates optional

    static TestLab make(std::string_view lab_name = "Test Lab");
    // A PC of this lab with a key made the way the simulated agent makes it.
    PcCredentials admit(std::string_view device_id) const;
};

struct Upgrade {
    std::string target;
    bool has_origin = false;
    std::optional<security::Der> client_certificate;
};

struct Frame {
    bool text = true;
    std::string data;
};

class WsTestServer {
public:
    using Script = std::function<boost::asio::awaitable<void>(ServerSocket&, const Upgrade&)>;
    // Gives an HTTP status to refuse with, or 0 to upgrade.
    using Door = std::function<unsigned(const Upgrade&)>;

    WsTestServer(security::TlsConfig tls, Script script, Door door = {});
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;
    ~WsTestServer();

    std::uint16_t port() const { return port_; }
    // Connections whose script ended, and TLS handshakes that failed.
    unsigned finished() const;
    bool wait_finished(unsigned count, std::chrono::seconds deadline = std::chrono::seconds(20)) const;

private:
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    security::TlsConfig tls_;
    Script script_;
    Door door_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    unsigned finished_ = 0;
    std::thread thread_;
};

// Helpers for scripts. A read gives none when the connection ended or the
// deadline passed.
boost::asio::awaitable<std::optional<Frame>> read_frame(ServerSocket& socket,
                                                        std::chrono::steady_clock::duration within);
boost::asio::awaitable<bool> write_text(ServerSocket& socket, const std::string& text);
boost::asio::awaitable<void> close_socket(ServerSocket& socket);

// Values handed from a script's thread to the test's, waited for with a deadline.
template <class T>
class Mailbox {
public:
    void put(T value) {
        std::lock_guard guard(lock_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // All items once there are at least `count`, or what there is at the deadline.
    std::vector<T> wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, deadline, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace kiv::sim_agent::testing
