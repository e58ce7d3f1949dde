/*
 * Tests lock wrappers that hand out their value only inside a callback, partly at compile time and
 * partly at run time. The concepts turn "this call compiles" into a bool, so the static_asserts
 * can pin down which callbacks are refused as well as which are accepted. The tests then show that
 * concurrent writes are not lost, that locks nest in the order presentation, devices, watching,
 * store, and that a broken order ends the process with a message naming both locks. The order is
 * checked while set_lock_rank_checks is on, so the tests that depend on it turn it on themselves.
 */
#include "kiv/hub/core/guarded.hpp"

#include <coroutine>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

namespace kiv::hub {
namespace {

namespace asio = boost::asio;

// True when write accepts a callback of type F. A call ruled out by a constraint makes this false
// instead of stopping the build, which is what lets a refusal be asserted.
template <class G, class F>
concept CanWrite = requires(G& guarded, F fn) { guarded.write(fn); };
// The object is const here, so a passing assert also shows that read can be called on a const
// guard.
template <class G, class F>
concept CanRead = requires(const G& guarded, F fn) { guarded.read(fn); };

// An awaiter of its own, not Asio's.
struct Awaiter {
    // Always ready, so awaiting it would not suspend. It is refused all the same: the rule goes by
    // the returned type, not by what the awaiter does at run time.
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

// Ordinary functions, so that function pointers are covered as well as lambdas.
asio::awaitable<void> touch_later(int&) { co_return; }
asio::awaitable<int> count_later(const int&) { co_return 1; }

using Plain = decltype([](int& value) { ++value; });
using PlainRead = decltype([](const int& value) { return value + 1; });
using AsioLambda = decltype([](int&) -> asio::awaitable<void> { co_return; });
using AsioReadLambda = decltype([](const int&) -> asio::awaitable<int> { co_return 1; });
using AwaiterLambda = decltype([](int&) { return Awaiter{}; });
using AsioFunction = decltype(&touch_later);
using AsioReadFunction = decltype(&count_later);

// A lock is never held across a suspension: an accessor whose callback is a
// coroutine, or returns anything awaitable, does not build.
static_assert(CanWrite<Guarded<int>, Plain>);
static_assert(CanRead<Guarded<int>, PlainRead>);
static_assert(CanRead<SharedGuarded<int>, PlainRead>);
// Calling such a callback only creates the coroutine. Its body would run after write had returned
// and released the lock, still holding a reference to the value.
static_assert(!CanWrite<Guarded<int>, AsioLambda>);
static_assert(!CanWrite<SharedGuarded<int>, AsioLambda>);
static_assert(!CanWrite<Guarded<int>, AwaiterLambda>);
static_assert(!CanWrite<Guarded<int>, AsioFunction>);
// Reads need the same refusal, since a const reference used after the lock is gone could meet
// another thread's write.
static_assert(!CanRead<Guarded<int>, AsioReadLambda>);
static_assert(!CanRead<SharedGuarded<int>, AsioReadFunction>);
// Reading hands out the value read-only.
static_assert(!CanRead<Guarded<int>, Plain>);

// Four threads add 1 to the same key 10,000 times each. ++map["a"] reads, adds and stores, and the
// first call also inserts the key, so the total is 40,000 only if no two writes overlap.
TEST(Guarded, WritesAreSeenByLaterReadsAndEachAccessHoldsTheLock) {
    Guarded<std::map<std::string, int>> counts{LockRank::alone, "counts lock"};
    EXPECT_EQ(counts.name(), "counts lock");
    EXPECT_EQ(counts.rank(), LockRank::alone);
    constexpr int threads = 4, rounds = 10'000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) counts.write([](auto& map) { ++map["a"]; });
        });
    }
    for (auto& w : workers) w.join();
    // The callback gets a const map, which has no operator[], hence at.
    EXPECT_EQ(counts.read([](const auto& map) { return map.at("a"); }), threads * rounds);
    EXPECT_EQ(counts.copy(), (std::map<std::string, int>{{"a", threads * rounds}}));
}

TEST(Guarded, NestingInRankOrderPasses) {
    // The setting outlives this test, so the old value is kept and put back at the end.
    const bool was = lock_rank_checks();
    set_lock_rank_checks(true);
    Guarded<int> presentation{LockRank::presentation, "presentation lock", 1};
    SharedGuarded<int> devices{LockRank::devices, "devices lock", 2};
    Guarded<int> watching{LockRank::watching, "watching lock", 3};
    Guarded<int> store{LockRank::store, "store lock", 4};
    // Each callback's result is passed out through its own lock, so the innermost sum, 1 + 2 + 3 +
    // 4, arrives here as 10.
    const int sum = presentation.write([&](int& p) {
        return devices.read([&](const int& d) {
            return watching.write([&](int& w) { return store.read([&](const int& s) { return p + d + w + s; }); });
        });
    });
    EXPECT_EQ(sum, 10);
    // Each lock is released when its access returns, so the reverse order
    // one after the other is fine.
    store.write([](int& s) { ++s; });
    devices.write([](int& d) { ++d; });
    presentation.write([](int& p) { ++p; });
    EXPECT_EQ(devices.copy(), 3);
    set_lock_rank_checks(was);
}

// Each case runs in a child process, because the broken order ends the process that meets it.
TEST(GuardedDeathTest, NestingOutOfRankOrderEndsTheProcess) {
    // This style runs the test binary afresh for each death check instead of going on from a bare
    // fork, so the child does not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string name;
        std::function<void()> body;
        std::string message;
    };
    // The expected message names the lock being taken first and the one already held second.
    const std::vector<Case> cases{
        {"devices read inside store",
         [] {
             Guarded<int> store{LockRank::store, "store lock"};
             SharedGuarded<int> devices{LockRank::devices, "devices lock"};
             store.write([&](int&) { devices.read([](const int&) {}); });
         },
         "lock order broken: devices lock taken while holding store lock"},
        {"presentation inside devices read",
         [] {
             SharedGuarded<int> devices{LockRank::devices, "devices lock"};
             Guarded<int> presentation{LockRank::presentation, "presentation lock"};
             // A shared read counts as holding the lock, just as a write does.
             devices.read([&](const int&) { presentation.write([](int&) {}); });
         },
         "lock order broken: presentation lock taken while holding devices lock"},
        {"devices write inside watching",
         [] {
             Guarded<int> watching{LockRank::watching, "watching lock"};
             SharedGuarded<int> devices{LockRank::devices, "devices lock"};
             watching.read([&](const int&) { devices.write([](int&) {}); });
         },
         "lock order broken: devices lock taken while holding watching lock"},
        {"two locks taken alone",
         [] {
             // Equal rank is no permission to nest: a lock of rank alone cannot be taken while
             // another of that rank is held.
             Guarded<int> shares{LockRank::alone, "shares lock"};
             Guarded<int> views{LockRank::alone, "share views lock"};
             shares.write([&](int&) { views.write([](int&) {}); });
         },
         "lock order broken: share views lock taken while holding shares lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks are switched on inside the statement, which runs in the child, so the
        // parent's setting is left as it was.
        EXPECT_DEATH(
            {
                set_lock_rank_checks(true);
                c.body();
            },
            c.message);
    }
}

}  // namespace
}  // namespace kiv::hub
