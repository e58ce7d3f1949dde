#pragma once

// A coroutine that belongs to one connection, run directly on that
// connection's strand (never on a strand wrapped around it), with a handle
// that can stop it. A wake-up posted from the same strand is then queued
// rather than run inline, so a sender holding a channel's lock is never
// re-entered by the receiver it wakes.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kiv::hub {

class ConnectionTask {
public:
    ConnectionTask() = default;
    // Safe from any thread.
    void abort() const;
    bool finished() const;

    struct State;

private:
    friend ConnectionTask start_connection_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                                                std::string);
    explicit ConnectionTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A new strand for one connection, made directly over the io_context's
// executor when there is one, and never running a posted wake-up inline.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor);

// `strand` is the connection's own strand executor. A failure that escapes
// the coroutine is logged under `name`; it never ends the process.
ConnectionTask start_connection_task(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                                     std::string name);

}  // namespace kiv::hub
