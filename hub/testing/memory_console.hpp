#pragma once

// A console session over a MemoryWebSocket, on an io_context the test runs by
// hand (see run_io.hpp). One console per hub: at its end it finishes the
// hub's blocking pool, as a runtime does before it destroys its contexts,
// since a job's result may still be on its way to `io`.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "memory_websocket.hpp"

namespace kiv::hub::testing {

struct MemoryConsole {
    explicit MemoryConsole(std::shared_ptr<Hub> hub)
        : blocking(hub->blocking), ws(std::make_shared<MemoryWebSocket>(connection_strand(io.get_executor()))) {
        boost::asio::co_spawn(ws->executor(),
                              console_session(std::move(hub), ws,
                                              {boost::asio::ip::make_address("127.0.0.1"), 50000}, std::nullopt),
                              [this](std::exception_ptr) { session_ended = true; });
    }
    // The session's completion handler points here.
    MemoryConsole(const MemoryConsole&) = delete;
    MemoryConsole& operator=(const MemoryConsole&) = delete;
    ~MemoryConsole() {
        if (blocking) blocking->finish(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }

    std::shared_ptr<BlockingPool> blocking;
    boost::asio::io_context io;
    std::shared_ptr<MemoryWebSocket> ws;
    bool session_ended = false;
};

}  // namespace kiv::hub::testing
