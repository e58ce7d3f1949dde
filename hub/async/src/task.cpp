/*
 * Runs a coroutine on a strand of its own and lets a handle stop it. Handle, coroutine frame and
 * completion handler share one TaskState, so the signal and the flags last until the final one
 * lets go. abort() sets its flag at once but emits the signal on the strand, where it cannot
 * overlap a step of the task. An exception that is not the expected cancellation goes to
 * invariant_failed.
 */
#include "kiv/hub/async/task.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/common/error.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/async/blocking_pool.hpp"

namespace kiv::hub {

namespace detail {

struct TaskState {
    explicit TaskState(boost::asio::strand<boost::asio::any_io_executor> s, std::string n)
        : strand(std::move(s)), name(std::move(n)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::string name;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
};

// The exception is rethrown only to read its text; one not derived from std::exception keeps the
// fallback wording.
[[noreturn]] void blocking_job_failed(const std::string& expectation, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    invariant_failed(expectation + ": " + what);
}

}  // namespace detail

void TaskHandle::abort() const {
    if (!state_) return;
    auto state = state_;
    // Set before the signal is posted, so the completion handler already sees it when the
    // cancelled wait ends the task.
    state->aborted = true;
    boost::asio::post(state->strand, [state] {
        if (!state->finished) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

// An empty handle counts as finished, so a caller waiting for the end does not wait on nothing.
bool TaskHandle::finished() const { return !state_ || state_->finished; }

TaskHandle start_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string name) {
    auto state = std::make_shared<detail::TaskState>(boost::asio::make_strand(executor), std::move(name));
    boost::asio::co_spawn(
        state->strand, detail::marking_finished(std::move(task), state),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
            state->finished = true;
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                // operation_aborted is a normal end only after abort(); the same error without it
                // is treated as a failure.
                if (state->aborted && e.code() == boost::asio::error::operation_aborted) return;
                invariant_failed("task " + state->name + " failed: " + e.what());
            } catch (const std::exception& e) {
                invariant_failed("task " + state->name + " failed: " + e.what());
            } catch (...) {
                invariant_failed("task " + state->name + " failed");
            }
        }));
    return TaskHandle(std::move(state));
}

}  // namespace kiv::hub
