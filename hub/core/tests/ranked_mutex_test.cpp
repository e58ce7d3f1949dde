#include "kiv/hub/core/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {
namespace {

TEST(HubLockRanks, NestingsOfTheLockOrderPass) {
    const bool was = lock_rank_checks();
    set_lock_rank_checks(true);
    HubConfig config;
    auto hub = open_hub(config);  // opening takes many locks, all in order
    ASSERT_TRUE(hub);
    Hub& h = **hub;
    UserSlot slot;
    {
        std::lock_guard a(h.presentation_lock);
        std::shared_lock b(h.devices_lock);
        std::lock_guard c(h.watching_lock);
    }
    {
        std::lock_guard a(h.consoles_lock);
        std::shared_lock b(slot.user_lock);
    }
    {
        std::lock_guard a(h.admitting_lock);
        std::unique_lock b(h.devices_lock);
        auto store = h.store->lock();
    }
    {
        std::lock_guard a(h.class_lock);
        (void)put_setting(*h.store, "class", "");
    }
    set_lock_rank_checks(was);
}

TEST(HubLockRanksDeathTest, TakingALockOutOfOrderEndsTheProcess) {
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
             std::shared_lock devices(h.devices_lock);
         },
         "lock order broken: devices lock taken while holding store lock"},
        {"presentation while holding devices",
         [](Hub& h) {
             std::shared_lock devices(h.devices_lock);
             std::lock_guard presentation(h.presentation_lock);
         },
         "lock order broken: presentation lock taken while holding devices lock"},
        {"devices while holding watching",
         [](Hub& h) {
             std::lock_guard watching(h.watching_lock);
             std::shared_lock devices(h.devices_lock);
         },
         "lock order broken: devices lock taken while holding watching lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
