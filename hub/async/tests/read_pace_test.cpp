/*
 * Checks the waits a ReadPace asks for when messages arrive at scripted times. One pace per case
 * counts the arrivals in order, so each expected wait depends on the arrivals before it. The times
 * are handed in as offsets from one start, so nothing here sleeps.
 */
#include "kiv/hub/async/read_pace.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPace::Clock;

struct Arrival {
    Clock::duration after_start;  // when the message is read
    Clock::duration wait;         // what the pace asks before the next read
};

struct PaceCase {
    const char* name;
    ReadPaceRate rate;
    std::vector<Arrival> arrivals;
};

// 100 a second is one each 10 ms.
const PaceCase cases[] = {
    {"a burst is read at once", {100, 3}, {{0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}}},
    {"beyond the burst each message waits one interval more",
     {100, 2},
     {{0ms, 0ms}, {0ms, 0ms}, {0ms, 10ms}, {0ms, 20ms}, {0ms, 30ms}}},
    {"a reader that waited as asked waits one interval each",
     {100, 1},
     {{0ms, 0ms}, {0ms, 10ms}, {10ms, 10ms}, {20ms, 10ms}, {30ms, 10ms}}},
    {"a pause gives the burst back, never more than the burst",
     {100, 2},
     {{0ms, 0ms}, {0ms, 0ms}, {0ms, 10ms}, {5000ms, 0ms}, {5000ms, 0ms}, {5000ms, 10ms}}},
    {"a peer at the steady rate never waits", {100, 1}, {{0ms, 0ms}, {10ms, 0ms}, {20ms, 0ms}, {30ms, 0ms}}},
    {"unpaced never waits", unpaced, {{0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}}},
    {"part of the burst comes back with part of the time",
     {100, 3},
     {{0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 10ms}, {25ms, 0ms}, {25ms, 5ms}}},
};

// The last case shows the arithmetic: at one message each 10 ms, its six messages take 60 ms; less
// the 25 ms gone by and the 30 ms a burst of 3 covers, the sixth waits 5 ms.
TEST(ReadPace, WaitsOnlyBeyondTheBurstAndThenAtTheSteadyRate) {
    const auto start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadPace pace(c.rate);
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i + 1));
            EXPECT_EQ(pace.count(start + c.arrivals[i].after_start), c.arrivals[i].wait);
        }
    }
}

// Zero rate and zero burst act here like one message a second with a burst of one: the first
// passes, the second waits 1 s.
TEST(ReadPace, ARateOrBurstOfNoneStillLetsMessagesThrough) {
    ReadPace pace(ReadPaceRate{0, 0});
    const auto start = Clock::now();
    EXPECT_EQ(pace.count(start), Clock::duration::zero());
    EXPECT_EQ(pace.count(start), std::chrono::duration_cast<Clock::duration>(1s));
}

}  // namespace
}  // namespace kiv::hub
