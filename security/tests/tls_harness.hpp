#pragma once

// Loopback TLS ends for the tests: a server on 127.0.0.1 port 0 that runs
// one of our configurations and greets every client it accepts, and a
// client that dials it. Every wait has a deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/security/tls_config.hpp"

namespace kiv::security::testing {

inline constexpr std::string_view greeting = "hello from hub";

struct Outcome {
    bool handshake_ok = false;
    bool greeted = false;  // client side: the server's greeting arrived
    std::string error;
    std::vector<Der> peer_chain;          // client side: what the server presented
    bool resumable = false;               // client side: the server handed out a session ticket
    std::optional<Der> peer_certificate;  // server side: the client's certificate
};

class LoopbackServer {
public:
    explicit LoopbackServer(TlsConfig config);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    unsigned short port() const { return port_; }
    // The handshake outcome of the next connection accepted.
    std::optional<Outcome> next(std::chrono::seconds deadline = std::chrono::seconds(20));

private:
    void accept();
    void report(Outcome outcome);

    boost::asio::io_context io_;
    TlsConfig config_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::mutex outcomes_lock_;
    std::condition_variable outcome_ready_;
    std::deque<Outcome> outcomes_;
    std::thread thread_;
};

struct ClientOptions {
    bool send_server_name = true;
    bool wait_for_greeting = true;
};

Outcome connect_client(const TlsConfig& config, unsigned short port, ClientOptions options = {});

// Sends bytes that are no TLS handshake and closes.
void send_garbage(unsigned short port, std::string_view bytes);

}  // namespace kiv::security::testing
