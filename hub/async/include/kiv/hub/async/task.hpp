#pragma once

// Starting a coroutine as a task of its own, with a handle that can stop it.
// Never `detached`: an exception that escapes a task is a broken invariant and
// ends the process. An aborted task ends through operation_aborted at its
// current wait; its frame unwinds, so the guards it holds (permits, slots) are
// given back.

#include <atomic>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace kiv::hub {

namespace detail {
struct TaskState;

// Marks the task finished from inside its own frame, before co_spawn hands
// on the completion: a stop signal emitted after that point would reach a
// cancellation handler whose state may already be gone.
template <class State>
boost::asio::awaitable<void> marking_finished(boost::asio::awaitable<void> task, std::shared_ptr<State> state) {
    struct Mark {
        State& state;
        ~Mark() { state.finished = true; }
    };
    Mark mark{*state};
    co_await std::move(task);
}
}  // namespace detail

class TaskHandle {
public:
    TaskHandle() = default;

    // Safe from any thread: the stop signal is posted to the task's executor.
    void abort() const;
    bool finished() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend TaskHandle start_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, std::string);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on a strand of `executor`. `name` goes into the message should
// the task fail.
TaskHandle start_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string name);

// The same for a callable that makes the coroutine: the callable (and so a
// lambda's captures) lives in the task's frame for as long as the task runs.
template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F>
TaskHandle start_task(const boost::asio::any_io_executor& executor, F make, std::string name) {
    return start_task(
        executor, [](F f) -> boost::asio::awaitable<void> { co_await f(); }(std::move(make)), std::move(name));
}

}  // namespace kiv::hub
