#include "kiv/hub/core/ranked_mutex.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kiv/common/error.hpp"

namespace kiv::hub {

namespace {

#ifdef NDEBUG
std::atomic<bool> checks{false};
#else
std::atomic<bool> checks{true};
#endif

struct Held {
    LockRank rank;
    std::string_view name;
};

thread_local std::vector<Held> held;

}  // namespace

void set_lock_rank_checks(bool on) { checks = on; }
bool lock_rank_checks() { return checks; }

namespace detail {

void rank_acquire(LockRank rank, std::string_view name) {
    if (checks) {
        for (const auto& h : held) {
            if (static_cast<int>(h.rank) >= static_cast<int>(rank)) {
                invariant_failed("lock order broken: " + std::string(name) + " taken while holding " +
                                 std::string(h.name));
            }
        }
    }
    held.push_back(Held{rank, name});
}

void rank_release(LockRank rank) {
    // Locks are usually released in reverse order, but not always.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->rank == rank) {
            held.erase(std::next(it).base());
            return;
        }
    }
}

}  // namespace detail

}  // namespace kiv::hub
