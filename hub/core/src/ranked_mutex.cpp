#include "kiv/hub/core/ranked_mutex.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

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

// Trivially destructible on purpose: thread-local destructors run before
// static ones at exit, and a hub held in a static still locks as it closes.
// Checked nesting is strictly rising, so it never holds more than one lock
// of each rank.
struct HeldLocks {
    std::array<Held, 64> items;
    std::size_t count;
};

thread_local HeldLocks held{};

}  // namespace

void set_lock_rank_checks(bool on) { checks = on; }
bool lock_rank_checks() { return checks; }

namespace detail {

void rank_acquire(LockRank rank, std::string_view name) {
    // Unchecked builds keep no record: a lock released unrecorded is ignored.
    if (!checks) return;
    for (std::size_t i = 0; i < held.count; ++i) {
        const auto& h = held.items[i];
        if (static_cast<int>(h.rank) >= static_cast<int>(rank)) {
            invariant_failed("lock order broken: " + std::string(name) + " taken while holding " + std::string(h.name));
        }
    }
    if (held.count == held.items.size()) invariant_failed("too many hub locks held at once");
    held.items[held.count++] = Held{rank, name};
}

void rank_release(LockRank rank) {
    // Locks are usually released in reverse order, but not always.
    for (std::size_t i = held.count; i > 0; --i) {
        if (held.items[i - 1].rank == rank) {
            for (std::size_t j = i; j < held.count; ++j) held.items[j - 1] = held.items[j];
            --held.count;
            return;
        }
    }
}

}  // namespace detail

}  // namespace kiv::hub
