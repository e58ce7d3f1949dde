#pragma once

// Mutexes that know their place in the hub's lock order. Each thread keeps
// the ranks it holds; taking a lock whose rank is not above every rank held
// is a broken invariant and ends the process. Checks are on in debug builds
// (and wherever set_lock_rank_checks(true) is called); the bookkeeping is a
// few integers per thread.

#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace kiv::hub {

// The nestings that occur: presentation, devices, watching; consoles, then a
// user lock or sessions; admitting, then devices; devices, room or class,
// then store. Locks taken alone sit just below store, which is always last.
enum class LockRank : int {
    presentation = 10,
    admitting = 20,
    devices = 30,
    watching = 40,
    consoles = 50,
    user = 60,
    sessions = 70,
    room = 80,
    class_ = 90,
    alone = 95,
    store = 100,
};

void set_lock_rank_checks(bool on);
bool lock_rank_checks();

namespace detail {
void rank_acquire(LockRank rank, std::string_view name);
void rank_release(LockRank rank);
}  // namespace detail

// The rank bookkeeping around any mutex's exclusive side: the rank is
// checked before a blocking lock waits, and noted only once a try succeeds.
template <class Mutex>
class Ranked {
public:
    Ranked(LockRank rank, std::string_view name) : rank_(rank), name_(name) {}
    void lock() {
        detail::rank_acquire(rank_, name_);
        mutex_.lock();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        detail::rank_acquire(rank_, name_);
        return true;
    }
    void unlock() {
        mutex_.unlock();
        detail::rank_release(rank_);
    }

    LockRank rank() const { return rank_; }
    std::string_view name() const { return name_; }

protected:
    Mutex mutex_;
    LockRank rank_;
    std::string_view name_;
};

class RankedMutex : public Ranked<std::mutex> {
public:
    using Ranked::Ranked;
};

class RankedSharedMutex : public Ranked<std::shared_mutex> {
public:
    using Ranked::Ranked;
    void lock_shared() {
        detail::rank_acquire(rank_, name_);
        mutex_.lock_shared();
    }
    bool try_lock_shared() {
        if (!mutex_.try_lock_shared()) return false;
        detail::rank_acquire(rank_, name_);
        return true;
    }
    void unlock_shared() {
        mutex_.unlock_shared();
        detail::rank_release(rank_);
    }
};

}  // namespace kiv::hub
