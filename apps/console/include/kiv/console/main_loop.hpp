#pragma once

#include <functional>

namespace kiv::console {

// Queues `work` on the main thread's GLib loop (the default context). Unlike
// g_main_context_invoke it never runs the work on the calling thread, which
// GLib would do from a worker whenever the loop is not running at that moment.
void post_to_main_loop(std::function<void()> work, int priority = 0);

}  // namespace kiv::console
