#pragma once

// Starting this program afresh: the same executable, the same arguments and
// the same environment, with no descriptor but the standard three handed on.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kiv/common/error.hpp>

namespace kiv::console {

// Starts /proc/self/exe with `args` (args[0] stays the program's name) and
// does not wait for it.
Status spawn_program_again(const std::vector<std::string>& args);

// Writes out what the log still buffers; the process is about to _Exit.
void flush_log();

class Restarter {
public:
    // Made on the main thread; `quit_loop` asks its event loop to end.
    Restarter(std::vector<std::string> args, std::function<void()> quit_loop);

    // From the main thread: start the new process and end this one with 0
    // (also when the start failed, which is logged).
    [[noreturn]] void restart_now();

    // From any thread. On a worker thread this marks the restart as wanted,
    // asks the main loop to end and waits for ever; the main thread finishes
    // the restart in after_loop().
    [[noreturn]] void request();

    // Called by the main thread once its loop has returned.
    void after_loop();

private:
    std::vector<std::string> args_;
    std::function<void()> quit_loop_;
    std::thread::id main_thread_;
    bool wanted_ = false;  // written and read on the main thread only
};

}  // namespace kiv::console
