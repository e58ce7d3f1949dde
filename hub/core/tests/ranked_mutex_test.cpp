/*
 * Switches on the run-time check of lock ranks and drives the hub's own locks through it. One test
 * nests locks in permitted orders and must simply survive; the other takes pairs the wrong way
 * round, each in a child process that must die with a message naming both locks. Together they pin
 * presentation before devices, and devices before both watching and store.
 */
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/serve/open_lab_hub.hpp"

namespace kiv::hub {
namespace {

TEST(HubLockRanks, NestingsOfTheLockOrderPass) {
    // The setting outlives this test, so the old value is kept and put back on the last line.
    const bool was = lock_rank_checks();
    set_lock_rank_checks(true);
    HubConfig config;
    auto hub = open_lab_hub(config);  // opening takes many locks, all in order
    ASSERT_TRUE(hub);
    Hub& h = **hub;
    UserSlot slot;
    // Three locks deep: presentation, then devices, then watching.
    classroom_state(h).presentation.write([&](auto&) {
        h.devices.read([&](const DeviceMap&) { classroom_state(h).watching.write([](Watching&) {}); });
    });
    h.consoles.write([&](auto&) { std::shared_lock b(slot.user_lock); });
    {
        std::lock_guard a(admissions(h).admitting_lock);
        h.devices.write([&](DeviceMap&) { auto store = h.store->lock(); });
    }
    // The store lock is the inner one here, taken by put_setting while running_class is held.
    classroom_state(h).running_class.write([&](auto&) { (void)put_setting(*h.store, "class", ""); });
    set_lock_rank_checks(was);
}

TEST(HubLockRanksDeathTest, TakingALockOutOfOrderEndsTheProcess) {
    // In this style the child runs the test binary afresh instead of continuing from a bare fork,
    // which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string name;
        std::function<void(Hub&)> body;
        std::string message;
    };
    const std::vector<Case> cases{
        {"devices while holding store",
         [](Hub& h) {
             auto store = h.store->lock();
             h.devices.read([](const DeviceMap&) {});
         },
         "lock order broken: devices lock taken while holding store lock"},
        {"presentation while holding devices",
         [](Hub& h) {
             h.devices.read([&](const DeviceMap&) { classroom_state(h).presentation.write([](auto&) {}); });
         },
         "lock order broken: presentation lock taken while holding devices lock"},
        {"devices while holding watching",
         [](Hub& h) {
             classroom_state(h).watching.write([&](Watching&) { h.devices.read([](const DeviceMap&) {}); });
         },
         "lock order broken: devices lock taken while holding watching lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check is enabled and the hub opened inside the statement, so both happen only in the
        // child.
        EXPECT_DEATH(
            {
                set_lock_rank_checks(true);
                auto hub = open_hub(HubConfig{});
                c.body(**hub);
            },
            c.message);
    }
}

}  // namespace
}  // namespace kiv::hub
