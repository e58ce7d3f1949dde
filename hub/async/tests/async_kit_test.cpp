/*
 * Exercises the async building blocks: broadcast, watch, one-shot, semaphore, tasks, blocking
 * pool, bounded queue and the fair select loops. Many tests drive a local io_context from the test
 * thread, so coroutines there can write plain locals without locks. The pattern is to park a
 * coroutine, check that nothing has happened yet, act, and then run the context until the effect
 * shows. The helpers in front do the driving: to a coroutine's result, to a condition, or until
 * nothing is ready.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/async/bounded_queue.hpp"
#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/async/fair_select.hpp"
#include "kiv/hub/async/oneshot.hpp"
#include "kiv/hub/async/ready_tags.hpp"
#include "kiv/hub/async/semaphore.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/async/watch.hpp"

namespace asio = boost::asio;
using namespace kiv::hub;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine to its end on a fresh io_context, with a deadline.
template <class F>
auto run_coro(F make) {
    asio::io_context io;
    // co_spawn keeps the callable for as long as its coroutine runs, so a lambda's captures stay
    // valid. An exception from the coroutine comes back through the future.
    auto fut = asio::co_spawn(io, std::move(make), asio::use_future);
    // Ten seconds is a limit and not a duration: run_for returns as soon as the context has no
    // work left.
    io.run_for(10s);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::ready) << "coroutine did not finish in time";
    return fut.get();
}

// Runs an io_context until `done` holds, at most 10 s.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running a handler.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A context that ran out of work counts as stopped and would run nothing more until it is
        // restarted.
        io.restart();
        // At most one handler runs per round, so the condition is looked at after each. The 100 ms
        // bound brings the loop back to the deadline when nothing comes.
        io.run_one_for(100ms);
    }
    return true;
}

// Runs what is ready now, and what that makes ready, without waiting.
void run_ready(asio::io_context& io) {
    for (int round = 0; round < 1000; ++round) {
        io.restart();
        // A poll that ran no handler means that nothing is ready. Coroutines still parked on a
        // wait do not count, so they do not hold this up.
        if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the io_context never became idle";
}

// Turns an item into text that the tables can compare: a value gives its digits, a lag gives its
// count, as in "lagged(44)", and what remains is the close.
std::string describe(const BroadcastItem<int>& item) {
    if (auto* v = std::get_if<int>(&item)) return std::to_string(*v);
    if (auto* l = std::get_if<Lagged>(&item)) return "lagged(" + std::to_string(l->missed) + ")";
    return "closed";
}

}  // namespace

TEST(KitBroadcast, ReceiversSeeWhatTheyShould) {
    struct Case {
        std::string name;
        int before_subscribe;  // values sent before the receiver exists
        int after_subscribe;   // values sent after
        bool drop_sender;
        std::vector<std::string> expected;
    };
    // 300 values go through a ring of 256, so the oldest 300 - 256 = 44, sent as 1000 to 1043, are
    // no longer kept. The reader gets one lag notice, then 1044 to 1299, then the close.
    std::vector<std::string> lagged_tail{"lagged(44)"};
    for (int v = 44; v < 300; ++v) lagged_tail.push_back(std::to_string(v + 1000));
    lagged_tail.push_back("closed");
    const std::vector<Case> cases{
        {"300 values lag by 44", 0, 300, true, lagged_tail},
        {"earlier value never seen", 1, 2, true, {"1000", "1001", "closed"}},
        {"nothing sent, sender gone", 0, 0, true, {"closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that a case can end the sender while the receiver lives on.
        auto sender = std::make_unique<BroadcastSender<int>>(256);
        for (int i = 0; i < c.before_subscribe; ++i) EXPECT_EQ(sender->send(-1), 0u);  // nobody listens: dropped
        auto rx = sender->subscribe();
        // Values start at 1000, so a -1 from before the subscription would stand out in the
        // result.
        for (int i = 0; i < c.after_subscribe; ++i) EXPECT_EQ(sender->send(1000 + i), 1u);
        // The sender goes before the first read, which shows that the values still kept are
        // delivered ahead of the close.
        if (c.drop_sender) sender.reset();
        std::vector<std::string> got = run_coro([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (;;) {
                auto item = co_await rx->recv();
                out.push_back(describe(item));
                if (std::holds_alternative<Closed>(item)) break;
            }
            co_return out;
        });
        EXPECT_EQ(got, c.expected);
    }
}

// catch_up takes what is still kept from the cursor on (the oldest kept once
// the cursor fell behind), copies only what the filter keeps, and leaves the
// receiver at the newest value either way.
TEST(KitBroadcast, CatchUpTakesTheKeptBacklogThroughItsFilter) {
    struct Case {
        std::string name;
        int read_first;  // values read one by one before catching up
        bool evens_only;
        std::vector<int> expected;
    };
    // Values 0 to 5 go through a ring of four, so 2 to 5 are kept at the end. With four read first
    // the cursor stands at 4 and leaves 4 and 5; with five read first only 5 is left, and the even
    // filter drops it.
    const std::vector<Case> cases{
        {"fallen behind: the oldest kept on", 0, false, {2, 3, 4, 5}},
        {"fallen behind, filtered", 0, true, {2, 4}},
        {"ahead of the oldest: from the cursor", 4, false, {4, 5}},
        {"ahead of the oldest, filtered", 5, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BroadcastSender<int> sender(4);
        auto rx = sender.subscribe();
        // Read before the ring wraps past them; the rest is sent afterwards.
        for (int v = 0; v < c.read_first; ++v) {
            // Sent and read in turn, so the receiver never falls behind during this part.
            EXPECT_EQ(sender.send(v), 1u);
            auto item = rx->try_recv();
            ASSERT_TRUE(item);
            EXPECT_EQ(describe(*item), std::to_string(v));
        }
        for (int v = c.read_first; v < 6; ++v) EXPECT_EQ(sender.send(v), 1u);
        const auto kept = c.evens_only ? rx->catch_up([](int v) { return v % 2 == 0; }) : rx->catch_up([](int) { return true; });
        EXPECT_EQ(kept, c.expected);
        // Values that the filter rejected count as passed too, and no lag notice may follow for
        // those that were overwritten.
        EXPECT_FALSE(rx->try_recv().has_value());
        // One more value shows that the cursor stands exactly at the newest: 6 must arrive, alone
        // and without a lag.
        EXPECT_EQ(sender.send(6), 1u);
        auto next = rx->try_recv();
        ASSERT_TRUE(next);
        EXPECT_EQ(describe(*next), "6");
    }
}

// A paused receiver is not rung by sends and takes nothing, not even a lag
// notice; resumed, it sees only what is sent after; the close still reaches
// it while paused.
TEST(KitBroadcast, APausedReceiverSleepsUntilResumedOrClosed) {
    asio::io_context io;
    auto sender = std::make_unique<BroadcastSender<int>>(4);
    auto notify = std::make_shared<Notify>();
    auto rx = sender->subscribe(notify);
    int wakes = 0;
    // Starts one waiter on the shared Notify and runs it until it parks, or to its end if a ring
    // was already stored. as_tuple gives a cancelled wait as an error code, so only real wake-ups
    // are counted.
    auto wait_once = [&] {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec] = co_await notify->async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec) ++wakes;
        }, asio::detached);
        run_ready(io);
    };

    rx->pause();
    wait_once();
    // Ten sends into a ring of four would leave an active receiver six values behind; the paused
    // one must report neither a value nor that lag.
    for (int i = 0; i < 10; ++i) sender->send(i);
    run_ready(io);
    EXPECT_EQ(wakes, 0) << "a paused receiver was rung";
    EXPECT_FALSE(rx->try_recv().has_value());

    rx->resume();
    // The waiter started before the pause is still parked. The first send wakes it, and the second
    // finds nobody waiting and leaves its ring stored.
    sender->send(10);
    sender->send(11);
    run_ready(io);
    EXPECT_EQ(wakes, 1);
    std::vector<int> seen;
    while (auto item = rx->try_recv()) {
        // Index 0 is the value alternative; the ten values sent during the pause must not show up
        // as a lag.
        ASSERT_EQ(item->index(), 0u) << "a resumed receiver reported a lag or a close";
        seen.push_back(std::get<0>(*item));
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 11}));
    // Reading with try_recv does not use up the stored ring, so this new wait ends at once.
    wait_once();
    EXPECT_EQ(wakes, 2) << "the second send left no permit";

    rx->pause();
    // The stored ring was spent by the wait before, so this one really parks and a wrong ring from
    // the next send would be counted.
    wait_once();
    sender->send(12);
    run_ready(io);
    EXPECT_EQ(wakes, 2) << "a paused receiver was rung";
    sender.reset();
    run_ready(io);
    EXPECT_EQ(wakes, 3) << "the close did not reach a paused receiver";
    // The value 12 went out during the pause and is skipped: the first thing to read is the close.
    auto last = rx->try_recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(std::holds_alternative<Closed>(*last));
}

TEST(KitBroadcast, WaitingReceiverWakesOnSendAndEachGetsItsCopy) {
    asio::io_context io;
    BroadcastSender<std::shared_ptr<const std::string>> sender(256);
    auto a = sender.subscribe();
    auto b = sender.subscribe();
    std::vector<const std::string*> seen;
    // The receiver pointer is captured by value, because the loop variable is gone by the time the
    // coroutine first runs.
    for (auto* rx : {a.get(), b.get()}) {
        asio::co_spawn(io, [&, rx]() -> asio::awaitable<void> {
            auto item = co_await rx->recv();
            seen.push_back(std::get<0>(item).get());
        }, asio::detached);
    }
    // Parks both receivers, so the send has to wake them and cannot just be found by a first look.
    io.poll();
    EXPECT_TRUE(seen.empty());
    auto picture = std::make_shared<const std::string>("picture bytes");
    // The sending thread only schedules the receivers: they resume on this thread once the context
    // runs, so `seen` needs no lock.
    std::thread([&] { EXPECT_EQ(sender.send(picture), 2u); }).join();
    ASSERT_TRUE(run_until(io, [&] { return seen.size() == 2; }));
    // Both receivers share the bytes instead of copying them.
    EXPECT_EQ(seen[0], picture.get());
    EXPECT_EQ(seen[1], picture.get());
}

// Receivers that take the shared value get the sender's one, and however
// many receivers on however many threads ask for its encoding, they all get
// one kept text; once kept, nobody makes it again. try_recv still hands out
// a copy of the value.
TEST(KitBroadcast, SharedValueIsEncodedOnceForEveryReceiver) {
    BroadcastSender<std::string> sender(4);
    std::vector<std::unique_ptr<BroadcastReceiver<std::string>>> receivers;
    for (int i = 0; i < 8; ++i) receivers.push_back(sender.subscribe());
    auto copying = sender.subscribe();
    // Eight receivers that share the value and one that copies it make nine.
    EXPECT_EQ(sender.send("event"), 9u);

    std::atomic<int> encodings{0};
    auto encode = [&encodings](const std::string& value) {
        ++encodings;
        return "<" + value + ">";
    };
    std::vector<const BroadcastValue<std::string>*> values(receivers.size());
    std::vector<const std::string*> texts(receivers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        // Each thread writes only to its own element of the two vectors, which were sized
        // beforehand, so no lock is needed.
        threads.emplace_back([&, i] {
            auto item = receivers[i]->try_recv_shared();
            // A failed read leaves null pointers behind, and the checks after the join report
            // them.
            if (!item) return;
            const auto& shared = std::get<0>(*item);
            values[i] = shared.get();
            texts[i] = &shared->encoded(encode);
        });
    }
    for (auto& thread : threads) thread.join();
    // Threads that ask at the same moment may each encode before one text is kept, so one to eight
    // calls are all right. What must agree is the address that everyone gets.
    const int made = encodings.load();
    EXPECT_GE(made, 1);
    EXPECT_LE(made, 8);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        EXPECT_EQ(values[i], values[0]);
        EXPECT_EQ(texts[i], texts[0]);
    }
    ASSERT_NE(texts[0], nullptr);
    EXPECT_EQ(*texts[0], "<event>");
    // Asking again after the race must give the same address and leave the count as it was.
    EXPECT_EQ(&values[0]->encoded(encode), texts[0]);
    EXPECT_EQ(encodings.load(), made);
    auto copy = copying->try_recv();
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::get<0>(*copy), "event");

    // Lagged and Closed come through the shared form as they do through
    // the copying one.
    for (int i = 0; i < 6; ++i) sender.send("more");
    // This receiver had already read "event", so of the six new values in a ring of four it missed
    // just the first 6 - 4 = 2.
    auto lag = receivers[0]->try_recv_shared();
    ASSERT_TRUE(lag);
    EXPECT_EQ(std::get<Lagged>(*lag).missed, 2u);
}

TEST(KitWatch, ReadersSeeTheLatestVersion) {
    struct Case {
        std::string name;
        std::vector<int> sends;
        bool drop_sender;
        bool expect_changed;
        int expect_value;
    };
    // The cell starts with the value 0 at version 0. Sends of 1 and 2 bring it to version 2, and a
    // single changed() steps there directly, so nothing newer is left afterwards. With a send and
    // then the end, the version is compared before the closed flag, so the value is still
    // reported.
    const std::vector<Case> cases{
        {"two sends before a read give only the second", {1, 2}, false, true, 2},
        {"an equal value still wakes", {0}, false, true, 0},
        {"sender gone without a send reports closed", {}, true, false, 0},
        {"a send before the sender goes is still seen", {5}, true, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = std::make_unique<WatchSender<int>>(0);
        auto rx = tx->subscribe();
        // Everything is sent before the reader looks, so changed() answers from the cell's state
        // without parking.
        for (int v : c.sends) tx->send(v);
        if (c.drop_sender) tx.reset();
        // changed() marks the version as seen and borrow() then only copies the value, so the
        // later has_changed() check rests on changed() alone.
        auto [changed, value] = run_coro([&]() -> asio::awaitable<std::pair<bool, int>> {
            bool ch = co_await rx.changed();
            co_return std::pair{ch, rx.borrow()};
        });
        EXPECT_EQ(changed, c.expect_changed);
        EXPECT_EQ(value, c.expect_value);
        if (changed) EXPECT_FALSE(rx.has_changed());  // one version, one wake-up
    }
}

TEST(KitWatch, WaitingReaderWakesFromAnotherThread) {
    asio::io_context io;
    WatchSender<std::string> tx("idle");
    auto rx = tx.subscribe();
    std::string got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (co_await rx.changed()) got = rx.borrow_and_update();
    }, asio::detached);
    // The reader parks here, so the send from the other thread must ring it. It resumes on this
    // thread, which makes the plain string enough.
    io.poll();
    std::thread([&] { tx.send("live"); }).join();
    ASSERT_TRUE(run_until(io, [&] { return !got.empty(); }));
    EXPECT_EQ(got, "live");
}

// A reader and a sender on one strand: the wake-up must not resume the
// reader inside send(), where it would find the cell's mutex still held.
TEST(KitWatch, SenderOnTheReadersStrandDoesNotResumeItInline) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    std::atomic<int> got{-1};
    std::atomic<bool> sent{false};
    // Spawned first, so the reader is already parked in changed() when the sender gets its turn on
    // the strand.
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        if (co_await rx.changed()) got = rx.borrow_and_update();
    }, asio::detached);
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        tx.send(7);
        sent = true;
        co_return;
    }, asio::detached);
    std::thread runner([&] { io.run_for(5s); });
    runner.join();
    // `sent` shows that send() returned, and `got` that the reader still ran after it.
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got.load(), 7);
}

TEST(KitOneshot, DeliversOrReportsTheSenderGone) {
    struct Case {
        std::string name;
        bool send;
        bool drop_receiver_first;
    };
    const std::vector<Case> cases{
        {"value delivered", true, false},
        {"dropped sender wakes the receiver with sender gone", false, false},
        {"send to a vanished receiver returns the value", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an argument the one-shot rings only its own Notify, the one that recv() waits
        // on.
        auto [tx, rx] = make_oneshot<std::string>();
        if (c.drop_receiver_first) {
            { auto gone = std::move(rx); }
            // The receiver was moved into a local that has just died, and its destructor set the
            // flag. The moved-from rx has no state left and does nothing when it ends.
            EXPECT_TRUE(tx.receiver_gone());
            auto back = tx.send("ack");
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, "ack");
            continue;
        }
        EXPECT_FALSE(tx.receiver_gone());
        asio::io_context io;
        std::optional<tl::expected<std::string, SenderGone>> got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
        io.poll();  // the receiver is now parked
        EXPECT_FALSE(got.has_value());
        if (c.send) {
            // An empty result from send means that the value was delivered; a value would be the
            // one handed back.
            EXPECT_FALSE(tx.send("ack").has_value());
        } else {
            // The moved-to sender dies at the closing brace, and its destructor settles the
            // one-shot without a value.
            auto gone = std::move(tx);
        }
        ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
        if (c.send) {
            ASSERT_TRUE(got->has_value());
            // Two layers are opened: the test's own optional, then the expected inside it.
            EXPECT_EQ(**got, "ack");
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
}

TEST(KitOneshot, TaggedOnesMarkTheirTagsOnlyWhenTheySettle) {
    auto ready = std::make_shared<ReadyTags>();
    // Optionals let the test end a single sender or receiver by its tag while the others live on.
    std::vector<std::optional<OneshotSender<int>>> senders;
    std::vector<std::optional<OneshotReceiver<int>>> receivers;
    for (std::size_t tag = 0; tag < 4; ++tag) {
        auto [tx, rx] = make_oneshot<int>(ready, tag);
        senders.emplace_back(std::move(tx));
        receivers.emplace_back(std::move(rx));
    }
    asio::io_context io;
    bool woken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await ready->async_wait(asio::use_awaitable);
        woken = true;
    }, asio::detached);
    io.poll();  // the waiter is now parked
    EXPECT_FALSE(woken);

    // Tag 2 settles before tag 0, so the order taken later shows arrival and not size.
    EXPECT_FALSE(senders[2]->send(20).has_value());
    senders[0].reset();  // a sender gone unsent settles its one-shot too
    receivers[3].reset();
    // With its receiver gone, send() hands the value back before it reaches the ring, so tag 3
    // must not turn up in take().
    EXPECT_TRUE(senders[3]->send(30).has_value());  // nobody left to mark for
    ASSERT_TRUE(run_until(io, [&] { return woken; }));
    // One wake-up may stand for several marks: the waiter woke once, yet both tags are there. The
    // second take() shows that taking empties the list.
    EXPECT_EQ(ready->take(), (std::vector<std::size_t>{2, 0}));
    EXPECT_TRUE(ready->take().empty());

    auto two = receivers[2]->try_recv();
    ASSERT_TRUE(two && two->has_value());
    EXPECT_EQ(**two, 20);
    auto zero = receivers[0]->try_recv();
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->has_value());
    // Nothing happened to one-shot 1, so it still reads as open while its sender lives.
    EXPECT_FALSE(receivers[1]->try_recv());

    // A ring without a tag wakes the waiter and leaves nothing to take.
    woken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await ready->async_wait(asio::use_awaitable);
        woken = true;
    }, asio::detached);
    ready->ring();
    ASSERT_TRUE(run_until(io, [&] { return woken; }));
    EXPECT_TRUE(ready->take().empty());
}

TEST(KitSemaphore, ServesWaitersInArrivalOrderAndLosesNoPermit) {
    struct Case {
        std::string name;
        int abort_waiter;  // index of the waiter aborted while it waits, or -1
    };
    for (const Case& c : std::vector<Case>{{"six waiters, four permits", -1}, {"an aborted waiter", 1}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto sem = Semaphore::make(4);
        std::vector<SemaphorePermit> held;
        // All four permits are taken up front, so each task started below has to queue.
        for (int i = 0; i < 4; ++i) {
            auto p = sem->try_acquire();
            ASSERT_TRUE(p.has_value());
            held.push_back(std::move(*p));
        }
        EXPECT_FALSE(sem->try_acquire().has_value());
        std::vector<int> order;
        std::vector<SemaphorePermit> granted;
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 6; ++i) {
            // `i` is copied into the task, while the shared vectors are captured by reference and
            // touched only on the thread that runs the context.
            tasks.push_back(start_task(io.get_executor(), [&, i]() -> asio::awaitable<void> {
                auto permit = co_await sem->acquire();
                order.push_back(i);
                // Kept outside the task, since a permit that ended with the coroutine would let
                // the next waiter in at once and `order` would not stop at four.
                granted.push_back(std::move(permit));
            }, "waiter"));
            // Each waiter is queued before the next one starts.
            ASSERT_TRUE(run_until(io, [&] { return sem->waiting() == static_cast<std::size_t>(i + 1); }));
        }
        if (c.abort_waiter >= 0) {
            // The abort reaches the waiter's cancel hook, which takes its entry out of the queue:
            // six waiting become five, and the others keep their order.
            tasks[c.abort_waiter].abort();
            ASSERT_TRUE(run_until(io, [&] { return tasks[c.abort_waiter].finished(); }));
            EXPECT_EQ(sem->waiting(), 5u);
        }
        held.clear();  // four permits come back
        // The first four in order of arrival, without the aborted one: 0, 1, 2, 3 in the plain
        // case and 0, 2, 3, 4 when waiter 1 is gone.
        std::vector<int> expect_first;
        for (int i = 0; i < 6 && expect_first.size() < 4; ++i)
            if (i != c.abort_waiter) expect_first.push_back(i);
        ASSERT_TRUE(run_until(io, [&] { return order.size() == 4; }));
        EXPECT_EQ(order, expect_first);
        // Four permits come back at once. In the plain case two go to the last two waiters and two
        // become free; with one aborted, one goes to a waiter and three become free.
        granted.clear();
        const std::size_t total = c.abort_waiter >= 0 ? 5 : 6;
        ASSERT_TRUE(run_until(io, [&] { return order.size() == total; }));
        granted.clear();
        io.restart();
        io.poll();
        // All four are free again, so neither the handed-on permits nor the cancelled wait changed
        // the total.
        EXPECT_EQ(sem->available(), 4u);
        EXPECT_EQ(sem->waiting(), 0u);
    }
}

TEST(KitSemaphore, PermitIsNeverLostWhenItsWaiterGoesAway) {
    struct Case {
        std::string name;
        bool run_completion;  // false: the executor dies with the grant still queued
    };
    for (const Case& c : std::vector<Case>{{"granted as the wait is cancelled", true},
                                           {"grant dropped unrun", false}}) {
        SCOPED_TRACE(c.name);
        auto sem = Semaphore::make(1);
        auto first = sem->try_acquire();
        ASSERT_TRUE(first);
        {
            asio::io_context io;
            asio::cancellation_signal signal;
            bool called = false;
            // The handler is tied to the signal's slot, where the semaphore hangs its cancel hook,
            // and to `io`, where the completion is posted and stays until the context runs.
            sem->async_acquire(asio::bind_cancellation_slot(
                signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, SemaphorePermit p) {
                    called = true;
                    EXPECT_FALSE(ec);  // the grant won the race; the permit drops here
                })));
            // Giving back the only permit takes the waiter off the queue and puts the permit into
            // its posted completion.
            first.reset();                                   // grant posted with its permit
            // The hook is still in the slot, but its id is no longer in the queue, so nothing is
            // cancelled and the handler later sees no error.
            signal.emit(asio::cancellation_type::terminal);  // too late to cancel
            // The permit is neither free nor lost here: it sits in the completion that has not run
            // yet.
            EXPECT_EQ(sem->available(), 0u);
            // When the completion is not run, leaving the block destroys the context together with
            // the queued function, and the permit inside it goes back from its destructor.
            if (c.run_completion) {
                io.poll();
                EXPECT_TRUE(called);
            }
        }
        // Both ways out of the block must give the same count: the permit is free again and nobody
        // waits.
        EXPECT_EQ(sem->available(), 1u);
        EXPECT_EQ(sem->waiting(), 0u);
    }
}

TEST(KitTask, AbortedTaskReleasesItsGuards) {
    asio::io_context io;
    auto sem = Semaphore::make(1);
    // Without a permit an acquire on it can only wait, which parks the task while it holds the
    // permit of the other semaphore.
    auto never = Semaphore::make(0);
    bool holding = false;
    auto task = start_task(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto permit = co_await sem->acquire();
        holding = true;
        auto other = co_await never->acquire();  // waits until aborted
        ADD_FAILURE() << "aborted task went on";
    }, "holder");
    // Both conditions matter: the abort has to meet the task in its second wait, with the first
    // permit already in its frame.
    ASSERT_TRUE(run_until(io, [&] { return holding && never->waiting() == 1; }));
    EXPECT_EQ(sem->available(), 0u);
    task.abort();
    ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
    // The permit is a local of the task and unwinds before the task is marked finished, so it can
    // be counted right away.
    EXPECT_EQ(sem->available(), 1u);
    EXPECT_EQ(never->waiting(), 0u);
}

TEST(KitBlockingPool, RunsJobsOffTheRuntimeAndResumesOnTheCaller) {
    // The pool ends first, as in a runtime: a pool thread lets go of its
    // claim on `io` only after the result has been handed over.
    asio::io_context io;
    BlockingPool pool;
    std::thread::id runtime_thread = std::this_thread::get_id();
    std::thread::id job_thread, resumed_thread;
    int result = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The assignment happens after the coroutine has resumed on the caller's context, so the
        // test thread can watch `result` without an atomic.
        result = co_await run_blocking(pool, "test job", [&] {
            job_thread = std::this_thread::get_id();
            return 42;
        });
        resumed_thread = std::this_thread::get_id();
    }, asio::detached);
    // A non-zero result serves as the sign that the job is over, so the job must not return 0.
    ASSERT_TRUE(run_until(io, [&] { return result != 0; }));
    EXPECT_EQ(result, 42);
    EXPECT_NE(job_thread, runtime_thread);
    // The job ran elsewhere, but what follows the co_await runs on the thread that drives `io`.
    EXPECT_EQ(resumed_thread, runtime_thread);
}

// The job's copy becomes the last only after post() has returned: moving the
// sole owner into the posted job would let the job free the pool while post()
// still signals its threads.
TEST(KitBlockingPool, LastOwnerDroppedInsideAJobDoesNotHang) {
    auto pool = std::make_shared<BlockingPool>();
    std::promise<void> released;
    std::promise<long> owners_in_job;
    std::promise<void> done;
    // The job holds its own copy of the pointer and waits on the future until the test has dropped
    // the other one.
    asio::post(pool->executor(), [p = pool, released = released.get_future(), &owners_in_job, &done]() mutable {
        released.wait();
        owners_in_job.set_value(p.use_count());
        // Runs the pool's destructor on one of its own threads. That takes the branch which
        // detaches the threads, since joining would make the thread wait for itself.
        p.reset();
        // Reached only if the destructor returned, so this is what shows that it did not hang.
        done.set_value();
    });
    // The test's pointer goes before the job is released, so the count read in the job is already
    // down to one.
    pool.reset();
    released.set_value();
    auto owners = owners_in_job.get_future();
    ASSERT_EQ(owners.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(owners.get(), 1);
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(KitBlockingPoolDeathTest, ThrowingJobEndsTheProcessWithTheExpectation) {
    // The threadsafe style runs the test anew in a fresh process instead of going on in a forked
    // copy, which suits a body that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last argument is matched against what the dying process writes to stderr, so it must not
    // only end but also name the job.
    EXPECT_DEATH(
        {
            BlockingPool pool;
            asio::io_context io;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                // The job throws on a pool thread, outside the coroutine that waits for it.
                co_await run_blocking(pool, "hashing task", []() -> int { throw std::runtime_error("argon2 broke"); });
            }, asio::detached);
            io.run_for(10s);
        },
        "hashing task");
}

TEST(KitTask, EscapedExceptionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The task's name has to appear in the failure text, which start_task builds as "task sweeper
    // failed: broken invariant".
    EXPECT_DEATH(
        {
            asio::io_context io;
            start_task(io.get_executor(), []() -> asio::awaitable<void> {
                // The co_return after it is never reached, but it makes the lambda a coroutine, so
                // the exception leaves an awaited frame and not a plain call.
                throw std::logic_error("broken invariant");
                co_return;
            }, "sweeper");
            io.run_for(10s);
        },
        "sweeper");
}

// An abort that meets the task's own end must find it finished, never a
// cancellation handler whose state is gone.
TEST(KitTask, AbortRacingTheTasksEndIsHarmless) {
    // Four threads run the tasks while the test thread starts and aborts them, so an abort may
    // meet a task at different points of its short life.
    asio::thread_pool pool(4);
    std::atomic<int> ran{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 2000; ++i) {
        tasks.push_back(start_task(pool.get_executor(), [&]() -> asio::awaitable<void> {
            ++ran;
            co_return;
        }, "short"));
        // The abort follows the start at once. It only posts to the task's strand, where the
        // finished flag decides whether the signal is still emitted.
        tasks.back().abort();
    }
    // join() returns once the pool has no work left, so the completions and the posted aborts are
    // through and each task can be asked for its end.
    pool.join();
    // Only the upper bound is checked, as the test does not rely on an aborted task having reached
    // its first line.
    EXPECT_LE(ran.load(), 2000);
    for (const auto& task : tasks) EXPECT_TRUE(task.finished());
}

TEST(KitTask, AbortFromAnotherThreadStopsAWaitingTask) {
    asio::io_context io;
    // Keeps io.run() from returning in the runner thread before the task has been started.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto sem = Semaphore::make(0);
    std::atomic<bool> went_on{false};
    auto task = start_task(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto p = co_await sem->acquire();
        went_on = true;
    }, "waiter");
    // One deadline covers both waiting loops. They may poll from this thread, because waiting()
    // locks the semaphore's mutex and finished() reads an atomic.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sem->waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The task is parked in the queue by now, so the abort has to travel from this thread to the
    // one that runs the context.
    task.abort();
    while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(went_on);
    EXPECT_EQ(sem->waiting(), 0u);
    guard.reset();
    // Lets the join return even if a check above failed and the task is still waiting.
    io.stop();
    runner.join();
}

TEST(KitBoundedQueue, TrySendTellsFullFromClosed) {
    asio::io_context io;
    BoundedQueue<int> q(io.get_executor(), 2);
    std::vector<TrySend> got;
    for (int i = 0; i < 3; ++i) got.push_back(q.try_send(i));
    // The queue has room for two, so the third value is refused as full and is not kept.
    EXPECT_EQ(got, (std::vector<TrySend>{TrySend::sent, TrySend::sent, TrySend::full}));
    auto first = q.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0);
    // Taking 0 freed one place, so 9 fits; the queue now holds 1 and 9 and is full again.
    EXPECT_EQ(q.try_send(9), TrySend::sent);
    q.close();
    // The queue is full as well as closed at this point, and closed is what must be told: a sender
    // that heard full might try again for nothing.
    EXPECT_EQ(q.try_send(10), TrySend::closed);
}

TEST(KitBoundedQueue, SendWaitsForRoom) {
    asio::io_context io;
    BoundedQueue<int> q(io.get_executor(), 1);
    ASSERT_EQ(q.try_send(1), TrySend::sent);
    bool sent = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await q.send(2); }, asio::detached);
    // The only place is taken by 1, so the send of 2 parks and `sent` stays false.
    io.poll();
    EXPECT_FALSE(sent);
    std::vector<int> received;
    // Receiving 1 makes the room that the parked send waits for, and the second receive then gets
    // 2.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i)
            if (auto v = co_await q.receive()) received.push_back(*v);
    }, asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return sent && received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
}

// A console's reading loop waits for room on its reply queue while the push
// task, stuck writing to a console that does not read, is the only receiver;
// when the push task ends it closes the queue, and that must end the wait,
// or the session and the hub's stop wait forever. Closed from the queue's
// own context and from another thread; a receiver waiting on an empty queue
// ends the same way.
TEST(KitBoundedQueue, CloseEndsEverySendWaitingForRoomAndEveryWaitingReceive) {
    for (const bool from_another_thread : {false, true}) {
        SCOPED_TRACE(from_another_thread ? "closed from another thread" : "closed on the queue's context");
        asio::io_context io;
        BoundedQueue<int> full(io.get_executor(), 1);
        BoundedQueue<int> empty(io.get_executor(), 1);
        ASSERT_EQ(full.try_send(1), TrySend::sent);
        // Three states are needed for each send: still waiting, accepted, or refused. An empty
        // optional is the first. The vector keeps its size, so the references held by the
        // coroutines stay valid.
        std::vector<std::optional<bool>> sent(2);
        // Two sends wait for the same place, so a close that woke only one of them would be
        // noticed.
        for (auto& s : sent) {
            asio::co_spawn(io, [&full, &s]() -> asio::awaitable<void> { s = co_await full.send(2); }, asio::detached);
        }
        // `received` is empty before the receive as well as after one ended by the close, so a
        // flag of its own tells them apart.
        bool received_ended = false;
        std::optional<int> received;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            received = co_await empty.receive();
            received_ended = true;
        }, asio::detached);
        run_ready(io);
        // This asks whether the optionals hold something and not what they hold, so a send refused
        // too early would fail here as well.
        ASSERT_FALSE(sent[0] || sent[1] || received_ended) << "nothing can have finished yet";

        if (from_another_thread) {
            // The thread is joined before the context runs again, so both queues are closed by the
            // time the waits resume.
            std::thread([&] {
                full.close();
                empty.close();
            }).join();
        } else {
            full.close();
            empty.close();
        }
        ASSERT_TRUE(run_until(io, [&] { return sent[0] && sent[1] && received_ended; }))
            << "a wait outlived the queue's close";
        // An empty optional is not equal to false, so this also proves that the send finished.
        EXPECT_EQ(sent[0], false);
        EXPECT_EQ(sent[1], false);
        EXPECT_FALSE(received);

        // A send begun after the close is refused at once.
        std::optional<bool> late;
        // `full` still holds its one item, so a send that looked for room before it looked for the
        // close would wait here.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await full.send(3); }, asio::detached);
        ASSERT_TRUE(run_until(io, [&] { return late.has_value(); }));
        EXPECT_EQ(late, false);
    }
}

// A task that reads several sources without waiting on them waits on one
// Notify that each of them rings once what it brought can be read.
TEST(KitSharedWakeUp, EverySourceRingsTheNotifyItWasMadeWith) {
    // Holds one source of each kind, all tied to the same Notify, so that each case can let one of
    // them bring something and see the shared waiter wake.
    struct Sources {
        explicit Sources(asio::io_context& io)
            : ready(std::make_shared<Notify>()),
              broadcast(std::make_unique<BroadcastSender<int>>(4)),
              queue(io.get_executor(), 2, ready),
              late_queue(io.get_executor(), 2),
              cell(std::make_unique<WatchSender<int>>(0)) {
            // A receiver sharing the wake-up that is gone again must not take
            // the remaining ones off the sender's list.
            { auto gone = broadcast->subscribe(ready); }
            receiver = broadcast->subscribe(ready);
            {
                auto gone = cell->subscribe();
                gone.share_wake_up(ready);
            }
            // WatchReceiver cannot be assigned, so the optional is filled by constructing the
            // reader in place.
            cell_reader.emplace(cell->subscribe());
            // A copied reader starts with a wake-up of its own, so the shared one is set on the
            // reader that stays and not before the copy.
            cell_reader->share_wake_up(ready);
            late_queue.ring_on_item(ready);
            auto [tx, rx] = make_oneshot<int>(ready);
            signal.emplace(std::move(tx));
            signal_receiver.emplace(std::move(rx));
        }
        // Declared first because members are initialised in this order, and the broadcast
        // receiver, the queues and the one-shot are given it.
        std::shared_ptr<Notify> ready;
        std::unique_ptr<BroadcastSender<int>> broadcast;
        std::unique_ptr<BroadcastReceiver<int>> receiver;
        BoundedQueue<int> queue;
        // Given its wake-up by the reader after it was made.
        BoundedQueue<int> late_queue;
        std::unique_ptr<WatchSender<int>> cell;
        std::optional<WatchReceiver<int>> cell_reader;
        std::optional<OneshotSender<int>> signal;
        std::optional<OneshotReceiver<int>> signal_receiver;
    };
    struct Case {
        std::string name;
        // Gets the context too, since the waiting send of a queue has to be spawned as a
        // coroutine.
        std::function<void(asio::io_context&, Sources&)> arrive;
        // What a read without waiting finds after the wake-up.
        std::function<std::string(Sources&)> read;
        std::string expected;
    };
    const auto broadcast_read = [](Sources& s) {
        auto item = s.receiver->try_recv();
        return item ? describe(*item) : std::string("nothing");
    };
    const auto queue_read = [](Sources& s) {
        auto item = s.queue.try_receive();
        return item ? std::to_string(*item) : std::string("nothing");
    };
    const auto late_queue_read = [](Sources& s) {
        auto item = s.late_queue.try_receive();
        return item ? std::to_string(*item) : std::string("nothing");
    };
    const auto queue_end_read = [](Sources& s) {
        return s.queue.is_open() ? std::string("nothing") : std::string("closed");
    };
    // try_changed has three answers: none is nothing yet, true is a newer version, and false is a
    // sender that has gone with nothing left to see.
    const auto cell_read = [](Sources& s) {
        auto changed = s.cell_reader->try_changed();
        if (!changed) return std::string("nothing");
        return *changed ? "changed to " + std::to_string(s.cell_reader->borrow()) : std::string("closed");
    };
    const auto signal_read = [](Sources& s) {
        auto item = s.signal_receiver->try_recv();
        if (!item) return std::string("nothing");
        return item->has_value() ? std::to_string(**item) : std::string("sender gone");
    };
    // Each case pairs an arrival with a read that must give "nothing" before it and the expected
    // text after it. Ends are listed beside values because a waiting task has to learn of both.
    const std::vector<Case> cases{
        {"broadcast value", [](auto&, Sources& s) { EXPECT_EQ(s.broadcast->send(7), 1u); }, broadcast_read, "7"},
        {"broadcast closed", [](auto&, Sources& s) { s.broadcast.reset(); }, broadcast_read, "closed"},
        {"queue try_send", [](auto&, Sources& s) { EXPECT_EQ(s.queue.try_send(5), TrySend::sent); }, queue_read, "5"},
        {"queue send",
         [](asio::io_context& io, Sources& s) {
             asio::co_spawn(io, [&s]() -> asio::awaitable<void> { EXPECT_TRUE(co_await s.queue.send(6)); },
                            asio::detached);
         },
         queue_read, "6"},
        {"queue closed", [](auto&, Sources& s) { s.queue.close(); }, queue_end_read, "closed"},
        {"queue given its wake-up later", [](auto&, Sources& s) { EXPECT_EQ(s.late_queue.try_send(8), TrySend::sent); },
         late_queue_read, "8"},
        {"watch value", [](auto&, Sources& s) { s.cell->send(4); }, cell_read, "changed to 4"},
        {"watch value equal to the last", [](auto&, Sources& s) { s.cell->send(0); }, cell_read, "changed to 0"},
        {"watch sender gone", [](auto&, Sources& s) { s.cell.reset(); }, cell_read, "closed"},
        {"one-shot value", [](auto&, Sources& s) { EXPECT_FALSE(s.signal->send(3).has_value()); }, signal_read, "3"},
        {"one-shot sender dropped", [](auto&, Sources& s) { s.signal.reset(); }, signal_read, "sender gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Sources sources(io);
        bool woke = false;
        auto strand = asio::make_strand(io);
        asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
            co_await sources.ready->async_wait(asio::use_awaitable);
            woke = true;
        }, asio::detached);
        io.poll();  // parked on the shared wake-up
        ASSERT_FALSE(woke);
        // The read comes first without an arrival, so what is found after the wake-up cannot be
        // left over from setting up the sources.
        EXPECT_EQ(c.read(sources), "nothing");
        c.arrive(io, sources);
        ASSERT_TRUE(run_until(io, [&] { return woke; }));
        // There is no further running between the wake-up and this read, so a source that rang
        // before its item could be read would be caught.
        EXPECT_EQ(c.read(sources), c.expected);
    }
}

// Sources for the fair select loop: counters of items waiting, served one
// per turn, with the order of the turns that found something.
struct CountedSources {
    std::vector<int> waiting;
    std::vector<std::size_t> served;
    std::shared_ptr<Notify> ready = std::make_shared<Notify>();

    asio::awaitable<bool> serve(std::size_t source) {
        // A turn that finds nothing leaves no trace in `served`, so the list holds only the turns
        // that took an item.
        if (waiting[source] == 0) co_return false;
        --waiting[source];
        served.push_back(source);
        co_return true;
    }
    // Used as the loop's condition to go on: the loop ends once the counters have reached zero.
    bool empty() const {
        for (int n : waiting) {
            if (n > 0) return false;
        }
        return true;
    }
};

TEST(KitFairSelect, EachPassGivesEverySourceOneTurnFromARandomStart) {
    std::set<std::size_t> first_sources;
    // If the three starts are equally likely, forty runs share a single one with a chance of 3 in
    // 3 to the 40th, so the final check does not fail by bad luck in practice.
    for (int run = 0; run < 40; ++run) {
        CountedSources s{{5, 2, 1}};
        const bool ended = run_coro([&]() -> asio::awaitable<bool> {
            co_return co_await fair_select(
                *s.ready, 3, [&](std::size_t i) { return s.serve(i); }, [&] { return !s.empty(); },
                [] { return true; });
        });
        EXPECT_TRUE(ended);
        // 5 + 2 + 1 items, one taken per turn that found something.
        ASSERT_EQ(s.served.size(), 8u);
        // Pass one takes one of each, pass two one of the two left, then only source 0.
        EXPECT_EQ(std::set<std::size_t>(s.served.begin(), s.served.begin() + 3), (std::set<std::size_t>{0, 1, 2}));
        // After the first pass 4, 1 and 0 items are left, so the second serves sources 0 and 1, in
        // an order that depends on the start. Sets are compared for that reason.
        EXPECT_EQ(std::set<std::size_t>(s.served.begin() + 3, s.served.begin() + 5), (std::set<std::size_t>{0, 1}));
        // Three zeros: the items that source 0 still has once the others are empty.
        EXPECT_EQ(std::vector<std::size_t>(s.served.begin() + 5, s.served.end()), (std::vector<std::size_t>(3, 0)));
        first_sources.insert(s.served.front());
    }
    // No source is always first.
    EXPECT_GT(first_sources.size(), 1u);
}

TEST(KitFairSelect, APassThatFoundNothingWaitsAndARingDuringAPassIsNotLost) {
    asio::io_context io;
    CountedSources s{{0, 0}};
    std::size_t turns = 0;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ended = co_await fair_select(
                *s.ready, 2,
                [&](std::size_t i) -> asio::awaitable<bool> {
                    ++turns;
                    // The result is fixed before the new item is put in, so this turn still
                    // reports nothing and the pass goes on to the wait.
                    const bool took = co_await s.serve(i);
                    // After the first turn of all, an item arrives at the source
                    // just read, in a pass that will have found nothing.
                    if (turns == 1) {
                        s.waiting[i] = 1;
                        // Nobody waits on the Notify at this moment, so the ring has to be stored
                        // for the wait that follows.
                        s.ready->notify();
                    }
                    co_return took;
                },
                [&] { return s.served.size() < 2; }, [] { return true; });
        },
        asio::detached);
    // The item is taken in the second pass; then nothing until a ring.
    ASSERT_TRUE(run_until(io, [&] { return s.served.size() == 1; }));
    // Lets the loop finish the pass that comes after the item and park again, so the count read
    // next is that of an idle loop.
    run_ready(io);
    const auto turns_while_idle = turns;
    run_ready(io);
    EXPECT_EQ(turns, turns_while_idle) << "an idle loop keeps polling";
    EXPECT_FALSE(ended);
    // This is the second item served, which makes the condition to go on false, so the loop ends
    // after it.
    s.waiting[0] = 1;
    s.ready->notify();
    ASSERT_TRUE(run_until(io, [&] { return ended; }));
    EXPECT_EQ(s.served.size(), 2u);
}

// What the passes gathered goes out before the loop waits, once per wait;
// a failed send ends the loop without waiting.
TEST(KitFairSelect, BeforeWaitRunsOnceBeforeEachWaitAndFalseEndsTheLoop) {
    asio::io_context io;
    CountedSources s{{2}};
    // Records how many items had been taken at each send, which shows both how often it ran and
    // that it came after the turns.
    std::vector<std::size_t> served_at_send;
    bool send_ok = true;
    std::optional<bool> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await fair_select(
                *s.ready, 1, [&](std::size_t i) { return s.serve(i); }, [] { return true; }, [] { return true; },
                [&]() -> asio::awaitable<bool> {
                    served_at_send.push_back(s.served.size());
                    co_return send_ok;
                });
        },
        asio::detached);
    // Both items are taken, then one send before the wait, and no other while idle.
    ASSERT_TRUE(run_until(io, [&] { return served_at_send.size() == 1; }));
    run_ready(io);
    // Still one entry after more running: a loop that sent again without a new wake-up would add a
    // second 2.
    EXPECT_EQ(served_at_send, (std::vector<std::size_t>{2}));
    EXPECT_FALSE(result);
    // The flag is captured by reference, so it takes effect at the next send, after the third
    // item.
    send_ok = false;
    s.waiting[0] = 1;
    s.ready->notify();
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(served_at_send, (std::vector<std::size_t>{2, 3}));
    // A failed send ends the loop with true; false is the result of a cancelled wait, as the last
    // test shows.
    EXPECT_EQ(result, true);
}

// A gathering task sends once its output must leave, right after the turn
// that made it so, and what is left before it waits; a failed send ends it.
TEST(KitFairSelect, GatheringSendsWhenToldAfterATurnAndWhatIsLeftBeforeEachWait) {
    asio::io_context io;
    // Five items at source 0 with a send due at two gathered give sends of 2, 2 and 1; the last
    // one goes out because the loop is about to wait.
    std::vector<int> waiting{5, 0};
    std::vector<std::size_t> gathered;
    std::vector<std::vector<std::size_t>> sends;
    bool send_ok = true;
    auto ready = std::make_shared<Notify>();
    std::optional<bool> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await fair_select_gathering(
                *ready, 2,
                [&](std::size_t i) {
                    if (waiting[i] == 0) return false;
                    --waiting[i];
                    gathered.push_back(i);
                    return true;
                },
                [] { return true; }, [&] { return gathered.size() >= 2; },
                [&]() -> asio::awaitable<bool> {
                    sends.push_back(gathered);
                    // Emptied with each send, or the test for two gathered items would hold after
                    // every later turn.
                    gathered.clear();
                    co_return send_ok;
                });
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return sends.size() == 3; }));
    run_ready(io);
    EXPECT_EQ(sends, (std::vector<std::vector<std::size_t>>{{0, 0}, {0, 0}, {0}}));
    EXPECT_FALSE(result) << "an idle loop waits";

    send_ok = false;
    // Three new items: two turns reach the limit of two, the send then fails, and the third item
    // must stay where it is.
    waiting[1] = 3;
    ready->notify();
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(result, true);
    // Compared by its last entry, since the three earlier sends are still in the list.
    EXPECT_EQ(sends.back(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(waiting[1], 1) << "the loop went on after a failed send";
}

// The first half stops the loop from inside a turn, the second cancels it while it waits; the
// result tells the two ends apart.
TEST(KitFairSelect, InPassEndsAPassAndAnAbortedWaitEndsTheLoop) {
    CountedSources s{{3, 3, 3}};
    bool stop = false;
    const bool ended = run_coro([&]() -> asio::awaitable<bool> {
        co_return co_await fair_select(
            *s.ready, 3,
            [&](std::size_t i) -> asio::awaitable<bool> {
                // Set during the very first turn, so both conditions are false when it returns and
                // the other two sources must not get theirs.
                stop = true;
                co_return co_await s.serve(i);
            },
            [&] { return !stop; }, [&] { return !stop; });
    });
    EXPECT_TRUE(ended);
    // One of nine items: a pass that ran to its end would have served three.
    EXPECT_EQ(s.served.size(), 1u);

    asio::io_context io;
    CountedSources idle{{0}};
    std::optional<bool> result;
    // Its slot is bound to the spawned coroutine's completion, which lets the signal reach the
    // wait that the coroutine is parked in.
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await fair_select(
                *idle.ready, 1, [&](std::size_t i) { return idle.serve(i); }, [] { return true; },
                [] { return true; });
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    run_ready(io);
    EXPECT_FALSE(result);
    cancel.emit(asio::cancellation_type::terminal);
    // The result gets a value only if the loop returned normally, so the cancelled wait did not
    // leave it as an exception.
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(result, false);
}
