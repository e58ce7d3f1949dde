// What a PC id may hold, asked of every place that takes one from outside:
// each must accept exactly the ids the one rule accepts.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_session.hpp"
#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/core/thumbnail.hpp"
#include "kiv/hub/classroom/watch_thumbnails.hpp"

namespace kiv::hub {
namespace {

std::vector<std::uint8_t> jpeg_thumbnail() {
    return {0x54, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01, 0xE0, 0x01, 0x0E, 1, 0xFF, 0xD8, 0xFF, 0xE0};
}

struct IdCase {
    std::string id;
    bool valid;
};

// Every byte class at the edges of the allowed set, and the length bounds.
std::vector<IdCase> edge_ids() {
    std::vector<IdCase> cases{
        {"a", true},
        {"Z", true},
        {"0", true},
        {"9", true},
        {"-", true},
        {".", true},
        {"_", true},
        {"pc-01.lab_A", true},
        {std::string(pc_id_max_bytes, 'x'), true},
        {std::string(pc_id_max_bytes + 1, 'x'), false},
        {"", false},
        {std::string("pc\0", 3), false},
        {"caf\xc3\xa9", false},
        {"pc\x80", false},
        {"pc\xff", false},
    };
    // The printable neighbours of the allowed characters, and the controls.
    for (const char c : std::string(" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}~\t\n\r\x7f")) {
        cases.push_back({std::string("pc") + c + "1", false});
    }
    return cases;
}

TEST(PcIdRule, EveryCallerAcceptsTheSameIds) {
    auto opened = open_hub(HubConfig{});
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto& hub = **opened;
    for (const auto& c : edge_ids()) {
        SCOPED_TRACE(::testing::Message() << "id of " << c.id.size() << " bytes: " << c.id);
        EXPECT_EQ(is_valid_pc_id(c.id), c.valid);

        // Watching skips an id it does not accept.
        EXPECT_EQ(watch_set_from({c.id}).contains(c.id), c.valid);

        // Presenting refuses the whole request; unknown ids are fine.
        const auto refusal = handle_present(hub, 1, "Ada", "Ada (admin)", {c.id}, protocol::PresentMode::window);
        EXPECT_EQ(refusal != std::optional<std::string>(std::string(present_targets_text)), c.valid);
        if (!refusal) EXPECT_EQ(handle_stop_presenting(hub, 1, true, "Ada (admin)"), std::nullopt);

        // Pairing refuses a start whose PC names itself so.
        protocol::PairRequest::Start start;
        start.protocol = 1;
        start.pake = "00";
        start.device.id = c.id;
        EXPECT_EQ(start_is_valid(start), c.valid);

        // A thumbnail gets no console form for such a PC.
        const auto frame = jpeg_thumbnail();
        const auto parsed = parse_thumbnail_frame(frame, c.id);
        EXPECT_EQ(std::holds_alternative<Thumbnail>(parsed), c.valid);
        if (auto* refused = std::get_if<ThumbnailError>(&parsed)) EXPECT_EQ(refused->text, "device id not valid");
    }
}

TEST(Clock, AgeSaturatesWhenTheClockWentBack) {
    struct Case {
        std::uint64_t now, since, age;
    };
    for (const auto& c : std::vector<Case>{{10, 3, 7}, {5, 5, 0}, {3, 10, 0}, {UINT64_MAX, 0, UINT64_MAX}, {0, UINT64_MAX, 0}}) {
        EXPECT_EQ(age_ms(c.now, c.since), c.age) << c.now << " " << c.since;
    }
}

}  // namespace
}  // namespace kiv::hub
