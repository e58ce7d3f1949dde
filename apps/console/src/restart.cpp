/*
 * Replaces the running process with a fresh copy of the same program. On the main thread
 * Restarter::request() restarts at once; from another thread it asks the main loop to quit and
 * blocks, and after_loop() must then run once the loop has returned to carry out the restart.
 */
#include <kiv/console/restart.hpp>

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <glib.h>
#include <spdlog/spdlog.h>

#include <kiv/common/log.hpp>
#include <kiv/console/main_loop.hpp>

extern char** environ;

namespace kiv::console {
namespace {

const kiv::log::Logger& shell_logger() {
    static const kiv::log::Logger logger{"kiv_console_lib"};
    return logger;
}

}  // namespace

// The args include the program name as their first element. The pointers in argv borrow from these
// strings, which must stay unchanged until posix_spawn returns.
Status spawn_program_again(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>("kiv-console"));
    argv.push_back(nullptr);

    // Sockets and database files are opened without close-on-exec; a
    // listening socket handed on would keep the new hub from ever binding.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closing from 3 upwards leaves standard input, output and error open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failed = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (failed != 0) return fail(std::string("could not start the program again: ") + std::strerror(failed));
    return ok();
}

// Needed before std::_Exit, which runs no destructors and need not flush buffered output.
void flush_log() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
}

// Must be constructed on the main thread, whose id is recorded here.
Restarter::Restarter(std::vector<std::string> args, std::function<void()> quit_loop)
    : args_(std::move(args)), quit_loop_(std::move(quit_loop)), main_thread_(std::this_thread::get_id()) {}

// Does not return. A failed start is logged, and the process still ends with status 0.
void Restarter::restart_now() {
    if (auto started = spawn_program_again(args_); !started) {
        shell_logger().warn("could not restart the app", {{"error", started.error().full_text()}});
    }
    flush_log();
    std::_Exit(0);
}

void Restarter::request() {
    if (std::this_thread::get_id() == main_thread_) restart_now();
    post_to_main_loop(
        [this] {
            wanted_ = true;
            quit_loop_();
        },
        G_PRIORITY_HIGH);
    // The task that asked never resumes; the process ends under it.
    std::mutex never;
    std::condition_variable forever;
    std::unique_lock lock(never);
    // Condition variables can wake spuriously, hence the loop.
    for (;;) forever.wait(lock);
}

void Restarter::after_loop() {
    if (wanted_) restart_now();
}

}  // namespace kiv::console
