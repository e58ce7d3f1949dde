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
#include <boost/asio/execution_context.hpp>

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

// Marks a context that exactly one thread runs, for its whole life. Its
// executor already runs one handler at a time, so its connections need no
// strand: a strand's queue, lock and hand-offs cost more per PC report than
// reading the report.
void mark_single_threaded(boost::asio::execution_context& context);

// The executor one connection runs on, never running a posted wake-up
// inline: the io_context's own executor when one thread runs that context,
// else a new strand made directly over it.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor);

// `strand` is the connection's own strand executor. A failure that escapes
// the coroutine is logged under `name`; it never ends the process.
ConnectionTask start_connection_task(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                                     std::string name);

}  // namespace kiv::hub
