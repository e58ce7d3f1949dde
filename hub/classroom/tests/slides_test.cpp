// Slide frames: the checker's texts, and what reaches the PCs' presentation
// cells from the presenting console, through the gap between slides.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/classroom/presenting.hpp"
#include "kiv/hub/classroom/slides.hpp"
#include "presenting_test_support.hpp"

namespace kiv::hub {
namespace {

using Frame = std::vector<std::uint8_t>;

// A frame with the given header; the picture is `picture_size` bytes that
// start with the JPEG marker unless `magic` says otherwise.
Frame slide(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::size_t picture_size,
            std::vector<std::uint8_t> magic = {0xFF, 0xD8}, std::uint8_t kind = 0x53, std::uint8_t version = 1) {
    // The header is ten bytes, high byte first: kind, version, four bytes of sequence, two of
    // width, two of height. Sequence 0x01020304 becomes 01 02 03 04, and width 2560 (0x0A00)
    // becomes 0A 00. A width or height above 65535 would be cut by the casts.
    Frame f{kind,
            version,
            static_cast<std::uint8_t>(sequence >> 24),
            static_cast<std::uint8_t>(sequence >> 16),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence),
            static_cast<std::uint8_t>(width >> 8),
            static_cast<std::uint8_t>(width),
            static_cast<std::uint8_t>(height >> 8),
            static_cast<std::uint8_t>(height)};
    // A picture shorter than the marker gets just its first bytes. The rest is a pattern of i * 7
    // modulo 256, so two slides of one size differ in their headers alone.
    for (std::size_t i = 0; i < picture_size; ++i) {
        f.push_back(i < magic.size() ? magic[i] : static_cast<std::uint8_t>(i * 7));
    }
    return f;
}

TEST(SlideCheck, TextsAndLimits) {
    struct Case {
        std::string name;
        Frame frame;
        std::optional<std::string> error;
    };
    // The order of the checks is part of the contract: length, kind, version, width and height,
    // picture size, JPEG marker. The "before" cases break two rules at once and expect the text of
    // the earlier one. The length limit is 14 bytes, the ten of the header and four of picture, so
    // a picture of 3 bytes gives the refused 13. The size limit counts the picture without its
    // header.
    const std::vector<Case> cases{
        {"largest allowed", slide(7, 2560, 2560, 1'572'864), std::nullopt},
        {"smallest allowed", slide(1, 1, 1, 4), std::nullopt},
        {"one pixel too wide", slide(1, 2561, 1440, 100), "slide of 2561\u00d71440 is not allowed"},
        {"one pixel too high", slide(1, 1440, 2561, 100), "slide of 1440\u00d72561 is not allowed"},
        {"no width", slide(1, 0, 10, 100), "slide of 0\u00d710 is not allowed"},
        {"one byte too large", slide(1, 2560, 2560, 1'572'865), "slide of 1572865 bytes is too large"},
        {"PNG picture", slide(1, 640, 480, 100, {0x89, 0x50}), "slide is not a JPEG"},
        {"empty frame", Frame{}, "slide frame too short"},
        {"13 bytes", slide(1, 10, 10, 3), "slide frame too short"},
        {"another kind", slide(1, 10, 10, 10, {0xFF, 0xD8}, 0x54), "not a slide frame"},
        {"version 2", slide(1, 10, 10, 10, {0xFF, 0xD8}, 0x53, 2), "slide frame version 2 not understood"},
        {"version before size", slide(1, 3000, 10, 10, {0xFF, 0xD8}, 0x53, 0), "slide frame version 0 not understood"},
        {"size before size limit", slide(1, 3000, 10, 1'600'000), "slide of 3000\u00d710 is not allowed"},
        {"size before JPEG", slide(1, 10, 10, 1'600'000, {0x89, 0x50}), "slide of 1600000 bytes is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = check_slide_frame(c.frame);
        EXPECT_EQ(check.error, c.error);
        // A header comes back exactly when there is no error, so a caller may test either one.
        EXPECT_EQ(check.header.has_value(), !c.error.has_value());
    }
    // Four different sequence bytes show a wrong byte order, and 2560 and 17 show swapped sides or
    // a lost high byte.
    const auto header = check_slide_frame(slide(0x01020304, 2560, 17, 4)).header;
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (SlideHeader{0x01020304, 2560, 17}));
}

TEST(ReceiveSlide, GapPresenterAndSharedBytes) {
    testing::PresentingLab lab;
    lab.online("pc-a");
    lab.online("pc-b");
    lab.online("pc-c");
    ASSERT_EQ(handle_present(*lab.hub, 1, "dara", "dara (teacher)", {"pc-a", "pc-b"}, protocol::PresentMode::window),
              std::nullopt);
    // Step times are offsets from this reading, so the gap is tested without sleeping.
    const auto t0 = lab.clock->now_ms();
    struct Step {
        std::string name;
        std::uint64_t at;           // clock reading
        std::uint64_t console;
        std::uint32_t sequence;     // of the frame sent
        std::uint32_t expected;     // sequence the presented PCs hold afterwards (0: none)
    };
    // The steps share one presentation and build on each other. The gap runs from the last
    // forwarded slide, not the last received: the slide at 160 passes although one was dropped at
    // 100. The slide at 310 is 150 after 160 and passes, the one at 459 is 149 after 310 and does
    // not. Had the other console's frame at 1000 moved the stored time, 310 would lie before it
    // and be dropped.
    const std::vector<Step> steps{
        {"first slide at once", t0, 1, 1, 1},
        {"100 ms later dropped", t0 + 100, 1, 2, 1},
        {"160 ms after the first forwarded", t0 + 160, 1, 3, 3},
        {"another console never counts", t0 + 1000, 2, 4, 3},
        {"clock went back counts as no time", t0 - 5000, 1, 5, 3},
        {"exactly 150 ms after forwarded", t0 + 310, 1, 6, 6},
        {"149 ms after dropped", t0 + 459, 1, 7, 6},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The clock is set before the frame is handed in, and one step sets it back. Elapsed time
        // in unsigned numbers would then wrap to a huge value and let the slide through, which is
        // why that step expects a drop.
        lab.clock->set_ms(s.at);
        const auto frame = slide(s.sequence, 320, 200, 64);
        receive_slide(*lab.hub, s.console, frame);
        const auto a = lab.cell("pc-a");
        const auto b = lab.cell("pc-b");
        // Both cells are read through below, so the test stops here if one is empty.
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->slide);
        EXPECT_EQ(a->mode, protocol::PresentMode::window);
        // One shared copy for every PC, the whole frame unchanged.
        EXPECT_EQ(a->slide.get(), b->slide.get());
        // The expected frame is built anew from its sequence. After a dropped slide the PCs must
        // still hold the previous frame byte for byte.
        EXPECT_EQ(*a->slide, slide(s.expected, 320, 200, 64));
        // pc-c is online but was not named in the present request, so slides must not give it a
        // cell.
        EXPECT_FALSE(lab.cell("pc-c").has_value());
        // The stored sequence moves with forwarded slides alone. After the drop of slide 2 it is
        // still 1.
        classroom_state(*lab.hub).presentation.write([&](auto& presentation) {
            EXPECT_EQ(presentation->slide_sequence, s.expected);
        });
    }
}

TEST(ReceiveSlide, LogLines) {
    struct Case {
        std::string name;
        bool presenting;
        Frame frame;
        std::string expected;
    };
    // A refused frame from the presenter is a warning with the checker's text. A good frame from a
    // console that does not present is logged at debug level.
    const std::vector<Case> cases{
        {"refused frame", true, slide(1, 2561, 1440, 10),
         "WARN kiv_hub: bad picture of the teacher's screen dropped: slide of 2561\u00d71440 is not allowed console=9"},
        {"empty frame", true, Frame{},
         "WARN kiv_hub: bad picture of the teacher's screen dropped: slide frame too short console=9"},
        {"not presenting", false, slide(1, 10, 10, 10),
         "DEBUG kiv_hub: a picture from a console that is not presenting dropped console=9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PresentingLab lab;
        if (c.presenting) {
            // The PC list is empty because these cases look at the log line and not at who
            // receives the slide.
            ASSERT_EQ(handle_present(*lab.hub, 9, "dara", "dara (teacher)", {}, protocol::PresentMode::full_screen),
                      std::nullopt);
        }
        testing::CapturedStdout out;
        // The line of the "not presenting" case is at debug level and would be filtered out at
        // info. Logging is set up after the capture starts and set back to info after it ends, so
        // later tests keep the usual filter.
        kiv::log::init_logging(kiv::log::parse_filter("debug"));
        receive_slide(*lab.hub, 9, c.frame);
        const auto text = out.text();
        out.restore();
        kiv::log::init_logging(kiv::log::parse_filter("info"));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // Frame bytes never reach the log.
        EXPECT_EQ(text.find("\\xff"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kiv::hub
