/*
 * Runs a hub across several io_contexts and takes them down in a fixed order. A call to start
 * queues start_hub on the start context; run or run_in_background then enters serve_all, which
 * starts the console and PC threads and runs the start context until start_hub completes and stops
 * it. Signals, request_stop and the destructor all meet in begin_stop on the start context, so the
 * stop flag and deadline need no lock. The start context has no work guard, so start must come
 * before run, or there is no hub to wait for.
 */
#include "kiv/hub/serve/hub_runtime.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/thread_priority.hpp"
#include "kiv/hub/net/connection_task.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

// A negative PC setting counts as 0, so the pool stays lower_priority_by steps below; with the
// default 4 it runs at 4 + lower_priority_by.
int blocking_pool_lower_by(const HubRuntimeSizes& sizes) {
    return std::max(sizes.pc_priority_lower_by, 0) + BlockingPool::lower_priority_by;
}

}  // namespace

HubRuntime::HubRuntime(HubRuntimeSizes sizes)
    : sizes_(sizes),
      start_io_(1),
      blocking_(std::make_shared<BlockingPool>(4, blocking_pool_lower_by(sizes))),
      shutdown_(std::make_shared<ShutdownSender>(0)),
      stop_limit_(start_io_) {
    // With no PC context, pc_executors would be empty and PCs would fall back to the listener's
    // own executor.
    if (sizes_.console_threads < 1) sizes_.console_threads = 1;
    if (sizes_.pc_threads < 1) sizes_.pc_threads = 1;
    for (int i = 0; i < sizes_.pc_threads; ++i) pc_ios_.push_back(std::make_unique<Context>(1));
    // One thread each, for their whole life: their connections need no strand.
    mark_single_threaded(start_io_);
    for (auto& pc_io : pc_ios_) mark_single_threaded(*pc_io);
    // The guards keep these run() calls from returning before the hub has given them work;
    // end_threads ends them with stop().
    work_.push_back(asio::make_work_guard(console_io_));
    for (auto& pc_io : pc_ios_) work_.push_back(asio::make_work_guard(*pc_io));
}

HubRuntime::~HubRuntime() {
    // After run() there is nothing left to do, as serve_all has already shut the contexts down.
    if (background_.joinable()) {
        request_stop();
        background_.join();
    } else if (!ran_) {
        shut_down_contexts();
    }
}

std::vector<asio::any_io_executor> HubRuntime::pc_executors() {
    std::vector<asio::any_io_executor> out;
    for (auto& pc_io : pc_ios_) out.push_back(pc_io->get_executor());
    return out;
}

void HubRuntime::start(StartOptions options, StartVoice voice) {
    if (started_) return;
    started_ = true;
    voice_ = voice;
    options.console_executor = console_io_.get_executor();
    options.serve.pc_executors = pc_executors();
    options.shutdown = shutdown_;
    options.blocking = blocking_;
    asio::co_spawn(start_io_, start_hub(std::move(options), std::move(voice)),
                   [this](std::exception_ptr error, StartOutcome result) {
                       outcome_ = error ? StartOutcome::stopped_with_error : result;
                       // A pending signal wait or stop timer would otherwise keep the start
                       // context running.
                       start_io_.stop();
                   });
}

void HubRuntime::stop_on_signals() {
    signals_.emplace(start_io_, SIGTERM, SIGINT);
    signals_->async_wait([this](boost::system::error_code ec, int) {
        if (!ec) begin_stop();
    });
}

void HubRuntime::request_stop() {
    asio::post(start_io_, [this] { begin_stop(); });
}

void HubRuntime::begin_stop() {
    // A repeated request must not push the deadline back.
    if (stopping_) return;
    stopping_ = true;
    shutdown_->send(1);
    stop_deadline_ = std::chrono::steady_clock::now() + sizes_.stop_limit;
    stop_limit_.expires_at(*stop_deadline_);
    stop_limit_.async_wait([this](boost::system::error_code ec) {
        if (!ec) stop_limit_passed();
    });
}

void HubRuntime::stop_limit_passed() {
    log::Logger(voice_.target)
        .error(voice_.name + " did not stop within " + std::to_string(sizes_.stop_limit.count()) + " s");
    // _Exit runs no destructors or exit handlers, which could wait on the stuck threads, so
    // buffered output is flushed by hand.
    std::fflush(stdout);
    std::_Exit(1);
}

void HubRuntime::finish_blocking_jobs() {
    // A job still running holds its caller's coroutine and a tracked
    // executor of the context the result goes to: the console and PC
    // threads still run, so its caller takes the result and ends as usual
    // before any context goes.
    const auto deadline = stop_deadline_.value_or(std::chrono::steady_clock::now() + sizes_.stop_limit);
    // The stop timer died with the start context's run, so the same deadline is enforced here: of
    // 5 s, a stop that took 3 leaves the jobs 2.
    if (!blocking_->finish(deadline)) stop_limit_passed();
}

void HubRuntime::run_threads() {
    for (int i = 0; i < sizes_.console_threads; ++i) threads_.emplace_back([this] { console_io_.run(); });
    for (auto& pc_io : pc_ios_) {
        threads_.emplace_back([&pc_io = *pc_io, by = sizes_.pc_priority_lower_by] {
            // Called inside the new thread, so only that thread is lowered.
            lower_this_thread_priority(by);
            pc_io.run();
        });
    }
}

void HubRuntime::end_threads() {
    console_io_.stop();
    for (auto& pc_io : pc_ios_) pc_io->stop();
    // No thread may still be running a context when shut_down_contexts destroys its handlers.
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void HubRuntime::shut_down_contexts() {
    // What the contexts still hold ends while all of them are still there.
    start_io_.shutdown();
    for (auto& pc_io : pc_ios_) pc_io->shutdown();
    console_io_.shutdown();
}

StartOutcome HubRuntime::run() {
    if (ran_) return StartOutcome::stopped_with_error;
    ran_ = true;
    return serve_all();
}

void HubRuntime::run_in_background() {
    if (ran_) return;
    ran_ = true;
    background_ = std::thread([this] { serve_all(); });
}

StartOutcome HubRuntime::serve_all() {
    run_threads();
    start_io_.run();
    finish_blocking_jobs();
    end_threads();
    shut_down_contexts();
    std::fflush(stdout);
    // Empty when the start context ran out of work without start_hub completing.
    return outcome_.value_or(StartOutcome::stopped_with_error);
}

void start_embedded_hub(HubRuntime& runtime, std::optional<std::filesystem::path> data_dir) {
    runtime.start(embedded_start_options(std::move(data_dir)), embedded_start_voice());
}

}  // namespace kiv::hub
