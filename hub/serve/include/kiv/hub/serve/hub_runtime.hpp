#pragma once

// The threads and contexts a hub runs on, the same for kiv-hub and the app's
// embedded hub. Consoles get a context and threads of their own: a command's
// answer and events must not queue behind the handlers of thousands of PCs.
// PCs live on single-threaded contexts, one per thread, each with its own
// epoll: a PC's reads, timers and wake-ups never pass between threads, where
// four threads sharing one context spent more on handing each report over
// than on reading it. The PC threads also run at a lower scheduling
// priority, so that on a computer short of processor the consoles (and the
// desktop around an embedded hub) are served first and the PCs take what is
// left. The start context runs the start path, the listeners and the
// background tasks.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/hub/serve/serve_hub.hpp"

namespace kiv::hub {

struct HubRuntimeSizes {
    int console_threads = 2;
    // Threads serving PCs, each with its own context.
    int pc_threads = 4;
    // How many nice steps below the hub's other threads the PC threads run.
    // The blocking pool runs its own steps below the PC threads, so a PIN
    // check, which anyone who reaches the console port can ask for, yields
    // to the PCs as much as to the consoles.
    int pc_priority_lower_by = 4;
    // How long a stop that was asked for may take before the process ends
    // with status 1.
    std::chrono::seconds stop_limit{5};
};

class HubRuntime {
public:
    explicit HubRuntime(HubRuntimeSizes sizes = {});
    // Asks a hub that still runs to stop, waits for it (within the stop
    // limit) and ends what the contexts still hold while all of them exist.
    ~HubRuntime();
    HubRuntime(const HubRuntime&) = delete;
    HubRuntime& operator=(const HubRuntime&) = delete;

    // Queues start_hub on the start context, with the console executor, the
    // PC executors and the shutdown signal of this runtime filled in. Once.
    void start(StartOptions options, StartVoice voice);

    // Runs every thread, the start context on the calling thread, until the
    // hub has stopped; then stops and joins the others. Once.
    StartOutcome run();
    // The same with the start context on a thread of its own; returns at once.
    void run_in_background();

    // SIGTERM and SIGINT ask the hub to stop. Before run().
    void stop_on_signals();
    // Asks the hub to stop, from any thread; the stop limit starts now.
    void request_stop();

    boost::asio::any_io_executor console_executor() { return console_io_.get_executor(); }
    std::vector<boost::asio::any_io_executor> pc_executors();
    boost::asio::any_io_executor start_executor() { return start_io_.get_executor(); }
    // The pool the started hub's blocking jobs run on. Once the hub has
    // stopped, the runtime lets the jobs still running there finish (within
    // the stop limit) before it ends the contexts their results go to.
    std::shared_ptr<BlockingPool> blocking_pool() const { return blocking_; }
    const HubRuntimeSizes& sizes() const { return sizes_; }

private:
    // A context whose leftover handlers and coroutines can be ended before
    // any context is destroyed: they hold objects of other contexts (a PC's
    // socket in the listener's queue, the listener's state in a PC's
    // handshake task), so no order of destruction alone is safe.
    class Context : public boost::asio::io_context {
    public:
        using boost::asio::io_context::io_context;
        using boost::asio::execution_context::shutdown;
    };
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void begin_stop();
    [[noreturn]] void stop_limit_passed();
    void finish_blocking_jobs();
    StartOutcome serve_all();
    void run_threads();
    void end_threads();
    void shut_down_contexts();

    HubRuntimeSizes sizes_;
    Context console_io_;
    std::vector<std::unique_ptr<Context>> pc_ios_;  // besides the start context
    Context start_io_;
    // After the contexts, so it goes before them: a job it still held would
    // hold objects of theirs.
    std::shared_ptr<BlockingPool> blocking_;
    std::vector<WorkGuard> work_;
    std::shared_ptr<ShutdownSender> shutdown_;
    StartVoice voice_;
    bool started_ = false;
    bool ran_ = false;  // run() or run_in_background() was called
    bool stopping_ = false;  // on the start context only
    std::optional<std::chrono::steady_clock::time_point> stop_deadline_;  // likewise
    std::optional<StartOutcome> outcome_;
    std::vector<std::thread> threads_;
    std::thread background_;
    // Objects of the start context, gone before it is.
    std::optional<boost::asio::signal_set> signals_;
    boost::asio::steady_timer stop_limit_;
};

// The app's embedded hub: its addresses and report endpoint from the
// environment (embedded_start_options), started on `runtime`, which the
// caller then runs. The app and the bench's headless program both start it
// here.
void start_embedded_hub(HubRuntime& runtime, std::optional<std::filesystem::path> data_dir);

}  // namespace kiv::hub
