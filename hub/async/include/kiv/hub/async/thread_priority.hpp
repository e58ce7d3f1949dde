#pragma once

namespace kiv::hub {

// Lowers the calling thread's scheduling priority by `by` nice steps (at
// most to 19). The nice value is per thread on Linux and a thread starts
// with its creator's; raising it needs no privilege. Should it fail, the
// thread keeps its priority.
void lower_this_thread_priority(int by);

}  // namespace kiv::hub
