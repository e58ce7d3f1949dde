/*
 * Adds to the nice value of the calling thread, addressed by its kernel thread id; a step of zero
 * or less changes nothing.
 */
#include "kiv/hub/async/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::hub {

void lower_this_thread_priority(int by) {
    if (by <= 0) return;
    const auto tid = static_cast<id_t>(::gettid());
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failed read from a
    // result.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, tid, std::min(now + by, 19));
}

}  // namespace kiv::hub
