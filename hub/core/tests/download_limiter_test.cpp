#include "kiv/hub/core/download_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/hub/async/notify.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using testing::run_ready;

// Downloads that only hold their turn until the test ends them, all on the
// test's own io_context.
struct FakeDownloads {
    struct Run {
        std::string pc;
        bool running = false;
        bool ended = false;
        bool refused = false;  // acquire failed
        Notify finish;
        asio::cancellation_signal cancel;
    };

    asio::io_context io;
    std::shared_ptr<DownloadLimiter> limiter = new_download_limiter();
    std::vector<std::unique_ptr<Run>> runs;
    std::map<std::string, int> running_of;
    std::map<std::string, int> most_of;
    int running = 0;
    int most = 0;

    static asio::awaitable<void> download(FakeDownloads* self, DownloadSlot slot, Run* run) {
        // A named copy moved in (the GCC 12 note at ConsoleRecord::reply).
        auto waiting = slot;
        auto turn = co_await acquire_download_slot(std::move(waiting));
        if (!turn) {
            run->refused = true;
            co_return;
        }
        EXPECT_TRUE(slot.has_turn());
        run->running = true;
        self->most = std::max(self->most, ++self->running);
        self->most_of[run->pc] = std::max(self->most_of[run->pc], ++self->running_of[run->pc]);
        co_await run->finish.async_wait(asio::as_tuple(asio::use_awaitable));
        --self->running;
        --self->running_of[run->pc];
        run->running = false;
        run->ended = true;
    }

    // Takes a place and starts the download; null when refused at once.
    Run* start(const std::string& pc) {
        auto slot = take_download_slot(limiter, pc);
        if (!slot) return nullptr;
        runs.push_back(std::make_unique<Run>());
        auto* run = runs.back().get();
        run->pc = pc;
        asio::co_spawn(io, download(this, std::move(*slot), run),
                       asio::bind_cancellation_slot(run->cancel.slot(), asio::detached));
        run_ready(io);
        return run;
    }
    void finish(Run* run) {
        run->finish.notify();
        run_ready(io);
    }
    std::size_t waiting() const {
        return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const auto& r) {
            return !r->running && !r->ended && !r->refused;
        }));
    }
    bool empty_map() {
        std::lock_guard lock(limiter->mutex);
        return limiter->per_pc.empty();
    }
};

TEST(DownloadLimiter, FourPlacesPerPcThenNone) {
    auto limiter = std::shared_ptr<DownloadLimiter>(new_download_limiter());
    std::vector<DownloadSlot> held;
    for (int i = 0; i < 4; ++i) {
        auto slot = take_download_slot(limiter, "pc-a");
        ASSERT_TRUE(slot) << i;
        held.push_back(*slot);
    }
    EXPECT_FALSE(take_download_slot(limiter, "pc-a"));
    EXPECT_EQ(download_slots_of(*limiter, "pc-a"), 4u);
    // Another PC counts on its own.
    auto other = take_download_slot(limiter, "pc-b");
    ASSERT_TRUE(other);

    // A copy is the same place: dropping one copy gives nothing back.
    auto copy = held.back();
    held.pop_back();
    EXPECT_FALSE(take_download_slot(limiter, "pc-a"));
    copy.release();
    copy.release();  // once only
    EXPECT_EQ(download_slots_of(*limiter, "pc-a"), 3u);
    auto again = take_download_slot(limiter, "pc-a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(take_download_slot(limiter, "pc-a"));

    held.clear();
    again.reset();
    other.reset();
    std::lock_guard lock(limiter->mutex);
    EXPECT_TRUE(limiter->per_pc.empty());
}

TEST(DownloadLimiter, TurnsPerPcAndOverAll) {
    struct Case {
        std::string what;
        std::vector<std::string> pcs;  // one download each, in this order
        int running, waiting;          // once all have started
        int most_per_pc;               // over the whole run
    };
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back("pc-" + std::to_string(i));
    const std::vector<Case> cases{
        {"one PC's two downloads", {"pc-a", "pc-a"}, 1, 1, 1},
        {"nine PCs", nine, 8, 1, 1},
        {"one PC's four among others", {"pc-a", "pc-a", "pc-b", "pc-a", "pc-a", "pc-c"}, 3, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDownloads fake;
        for (const auto& pc : c.pcs) ASSERT_NE(fake.start(pc), nullptr);
        EXPECT_EQ(fake.running, c.running);
        EXPECT_EQ(static_cast<int>(fake.waiting()), c.waiting);

        // Ending the downloads one by one, oldest running first, lets every
        // waiting one through in the end.
        for (std::size_t ended = 0; ended < c.pcs.size(); ++ended) {
            auto it = std::find_if(fake.runs.begin(), fake.runs.end(), [](const auto& r) { return r->running; });
            ASSERT_NE(it, fake.runs.end());
            fake.finish(it->get());
        }
        for (const auto& run : fake.runs) EXPECT_TRUE(run->ended);
        EXPECT_LE(fake.most, 8);
        for (const auto& [pc, most] : fake.most_of) EXPECT_EQ(most, c.most_per_pc) << pc;
        EXPECT_EQ(fake.limiter->global->available(), 8u);
        EXPECT_TRUE(fake.empty_map());
    }
}

// A wait that is cancelled, for the PC's turn or for a global one, gives its
// place back and keeps every permit.
TEST(DownloadLimiter, CancelledWaiterLosesNoPermit) {
    struct Case {
        std::string what;
        std::vector<std::string> before;  // running downloads in front of it
        std::string pc;
    };
    std::vector<std::string> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back("pc-" + std::to_string(i));
    const std::vector<Case> cases{
        {"waiting for the PC's turn", {"pc-a"}, "pc-a"},
        {"waiting for a global turn", eight, "pc-z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDownloads fake;
        for (const auto& pc : c.before) ASSERT_NE(fake.start(pc), nullptr);
        auto* waiter = fake.start(c.pc);
        ASSERT_NE(waiter, nullptr);
        ASSERT_FALSE(waiter->running);
        EXPECT_EQ(download_slots_of(*fake.limiter, c.pc), c.pc == "pc-a" ? 2u : 1u);

        waiter->cancel.emit(asio::cancellation_type::terminal);
        run_ready(fake.io);
        EXPECT_TRUE(waiter->refused);
        EXPECT_EQ(download_slots_of(*fake.limiter, c.pc), c.pc == "pc-a" ? 1u : 0u);

        // A new download of the same PC still gets its turn once the others end.
        auto* next = fake.start(c.pc);
        ASSERT_NE(next, nullptr);
        for (auto& run : fake.runs) {
            if (run->running && run.get() != next) fake.finish(run.get());
        }
        EXPECT_TRUE(next->running);
        fake.finish(next);
        EXPECT_EQ(fake.limiter->global->available(), 8u);
        EXPECT_TRUE(fake.empty_map());
    }
}

// A place given back while its download waits for a turn: the turn that
// comes later goes straight back.
TEST(DownloadLimiter, ReleasedWhileWaiting) {
    FakeDownloads fake;
    auto* first = fake.start("pc-a");
    ASSERT_NE(first, nullptr);
    auto slot = take_download_slot(fake.limiter, "pc-a");
    ASSERT_TRUE(slot);
    FakeDownloads::Run run;
    run.pc = "pc-a";
    asio::co_spawn(fake.io, FakeDownloads::download(&fake, *slot, &run), asio::detached);
    run_ready(fake.io);
    slot->release();
    EXPECT_EQ(download_slots_of(*fake.limiter, "pc-a"), 1u);
    fake.finish(first);
    EXPECT_TRUE(run.refused);
    slot.reset();
    EXPECT_EQ(fake.limiter->global->available(), 8u);
    EXPECT_TRUE(fake.empty_map());
}

}  // namespace
}  // namespace kiv::hub
