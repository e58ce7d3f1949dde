/*
 * Runs a connection's coroutine on its strand, with one state shared by the handle, a posted abort
 * and the completion handler. `abort` emits the state's cancellation signal on the strand; the
 * completion handler sets the finished flag and logs an escaped failure. `connection_strand` looks
 * for the mark that `mark_single_threaded` leaves in a context, so the mark has to be set before
 * the first connection asks for its executor.
 */
#include "kiv/hub/net/connection_task.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/task.hpp"

namespace kiv::hub {

struct ConnectionTask::State {
    State(boost::asio::any_io_executor ex, std::string n) : strand(std::move(ex)), name(std::move(n)) {}
    boost::asio::any_io_executor strand;
    std::string name;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
};

namespace {

// An empty service used as a flag: its presence in the context is the mark, and it lasts as long
// as the context does.
class SingleThreaded final : public boost::asio::execution_context::service {
public:
    using key_type = SingleThreaded;
    static inline boost::asio::execution_context::id id;
    explicit SingleThreaded(boost::asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

bool is_single_threaded(boost::asio::execution_context& context) {
    return boost::asio::has_service<SingleThreaded>(context);
}

}  // namespace

void mark_single_threaded(boost::asio::execution_context& context) {
    // `make_service` throws when the service already exists; the check lets a context be marked
    // twice.
    if (!is_single_threaded(context)) boost::asio::make_service<SingleThreaded>(context);
}

boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor) {
    // Never-blocking all the way down: the async kit wakes waiters through
    // an executor that drops the blocking property, and a wake-up must not
    // run the waiter inline while the waker holds a channel's lock.
    if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
        auto never = boost::asio::require(*io, boost::asio::execution::blocking.never);
        if (is_single_threaded(io->context())) return never;
        return boost::asio::make_strand(never);
    }
    return boost::asio::make_strand(boost::asio::require(executor, boost::asio::execution::blocking.never));
}

void ConnectionTask::abort() const {
    if (!state_) return;
    auto state = state_;
    // A cancellation signal may not be used from two threads at once, so it is emitted on the
    // strand. The captured state keeps the signal alive even if the handle is gone by then.
    boost::asio::post(state->strand, [state] {
        if (!state->finished) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

// A handle that was never given a task counts as finished.
bool ConnectionTask::finished() const { return !state_ || state_->finished; }

ConnectionTask start_connection_task(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                                     std::string name) {
    auto state = std::make_shared<ConnectionTask::State>(strand, std::move(name));
    boost::asio::co_spawn(
        strand, detail::marking_finished(std::move(task), state),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
            state->finished = true;
            if (!error) return;
            std::string what = "unknown failure";
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                // This is how an aborted task normally ends, so it is not logged as a failure.
                if (e.code() == boost::asio::error::operation_aborted) return;
                what = e.what();
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            static const log::Logger logger{"kiv_hub"};
            logger.error("connection task failed", {{"task", state->name}, {"error", what}});
        }));
    return ConnectionTask(std::move(state));
}

}  // namespace kiv::hub
