// The relay baseline frames each PC picture as the consoles' reader expects
// it, from the simulated agent's own thumbnail frames.

#include <gtest/gtest.h>

#include "kiv/bench/agent_baseline.hpp"
#include "kiv/bench/console_client.hpp"
#include "kiv/sim_agent/thumbnail_frame.hpp"

namespace kiv::bench {
namespace {

// Builds a frame as a simulated PC does, turns it into the console frame and reads that with the
// consoles' own reader, so id, time and size must survive the whole way.
TEST(AgentBaseline, PicturesReachConsolesWithTheirPcAndTimeTaken) {
    struct Case {
        std::string device_id;
        std::uint64_t taken_at;
        std::size_t picture_bytes;
    };
    // An ordinary picture, then small values with time 0, then a 64-character id with a 256 KiB
    // picture. The last time has eight different bytes, so a swapped byte order or a lost high
    // half would show.
    const std::vector<Case> cases = {
        {"pc-001", 1'765'000'000'123, 30 * 1024},
        {"p", 0, 16},
        {std::string(64, 'x'), 0xfedcba9876543210ULL, 262'144},
    };
    for (const auto& c : cases) {
        const auto agent = sim_agent::make_thumbnail_frame(
            c.taken_at, {480, 300}, sim_agent::filler_picture(sim_agent::PictureFormat::jpeg, c.picture_bytes));
        const auto frame = console_picture_frame(c.device_id, agent);
        ASSERT_TRUE(frame) << c.device_id;
        // The PC's frame less its tag and version, behind the id.
        EXPECT_EQ(frame->size(), 3 + c.device_id.size() + agent.size() - 2);
        // Compared from the end of the frame, so only the PC's part counts. For pc-001 that part
        // starts at byte 3 + 6 = 9.
        EXPECT_TRUE(std::equal(agent.begin() + 2, agent.end(), frame->end() - static_cast<std::ptrdiff_t>(agent.size() - 2)));
        const auto picture = read_console_picture(*frame);
        ASSERT_TRUE(picture) << c.device_id;
        EXPECT_EQ(picture->device_id, c.device_id);
        EXPECT_EQ(picture->taken_at_ms, c.taken_at);
        // The reader's byte count is that of the whole console frame, id and header included, not
        // of the picture alone.
        EXPECT_EQ(picture->bytes, frame->size());
    }
}

// Each refused frame or id differs from a good one in one respect, so a refusal can be put down to
// that alone.
TEST(AgentBaseline, WhatIsNoPictureIsNotPassedOn) {
    const auto good = sim_agent::make_thumbnail_frame(5, {480, 300},
                                                      sim_agent::filler_picture(sim_agent::PictureFormat::png, 64));
    auto wrong_tag = good;
    wrong_tag[0] = 0x55;
    auto wrong_version = good;
    wrong_version[1] = 2;
    const std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 15);
    struct Case {
        std::string what;
        std::string device_id;
        std::vector<std::uint8_t> frame;
    };
    // The 65-character id is one past the 64 that the test above sees accepted.
    const std::vector<Case> cases = {
        {"another tag", "pc-001", wrong_tag},
        {"another version", "pc-001", wrong_version},
        {"no picture after the header", "pc-001", header_only},
        {"empty", "pc-001", {}},
        {"no PC id", "", good},
        {"an id too long for its length byte's limit", std::string(65, 'x'), good},
    };
    for (const auto& c : cases) EXPECT_FALSE(console_picture_frame(c.device_id, c.frame)) << c.what;
}

}  // namespace
}  // namespace kiv::bench
