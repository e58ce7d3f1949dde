#pragma once

// A hub's console listener on loopback, for tests that talk to it over a
// real WebSocket.

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/serve/serve_hub.hpp"

namespace kiv::hub::testing {

// A hub in memory for console tests: time from `clock`, the default console
// origins, no liveness sweep.
inline Result<std::shared_ptr<Hub>> open_console_test_hub(std::shared_ptr<ManualClock> clock) {
    HubConfig config;
    config.clock = std::move(clock);
    config.console_origins = default_console_origins();
    config.liveness_every.reset();
    return open_hub(config);
}

// The hub's console listener on 127.0.0.1 with a port of its own, served on
// io() by `threads` threads of its own until stop_threads() or the end of
// the scope.
class LoopbackConsoles {
public:
    LoopbackConsoles(std::shared_ptr<Hub> hub, int threads, ConsoleRouteTimes times = {}) {
        auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor->local_endpoint().port();
        served_ = boost::asio::co_spawn(
            io_, serve_plain(std::move(acceptor), console_router(std::move(hub), times), shutdown_->subscribe()),
            boost::asio::use_future);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    LoopbackConsoles(const LoopbackConsoles&) = delete;
    LoopbackConsoles& operator=(const LoopbackConsoles&) = delete;
    ~LoopbackConsoles() { stop_threads(); }

    boost::asio::io_context& io() { return io_; }
    unsigned short port() const { return port_; }

    // Starts the listener's graceful shutdown; the future is its outcome.
    std::future<Status>& shut_down() {
        shutdown_->send(1);
        return served_;
    }

    void stop_threads() {
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    boost::asio::io_context io_;
    std::shared_ptr<ShutdownSender> shutdown_ = std::make_shared<ShutdownSender>(0);
    unsigned short port_ = 0;
    std::future<Status> served_;
    std::vector<std::thread> threads_;
};

}  // namespace kiv::hub::testing
