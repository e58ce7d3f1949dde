// How a load run tells the pictures a console should have had from the
// ones it got, and which of the missing ones a queue rule explains.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/bench/console_client.hpp"
#include "kiv/bench/picture_tally.hpp"

namespace kiv::bench {
namespace {

// Three PCs, each sending one picture a second from t = 1000 ms to 20000 ms.
std::vector<PictureId> steady_sending(const std::vector<std::string>& pcs) {
    std::vector<PictureId> sent;
    for (std::uint64_t t = 1000; t <= 20000; t += 1000) {
        // The PC's index is added to the time, so pc-002 sends at 1001, 2001 and so on. A time
        // then points to a single PC, which lets the cases below drop pictures by time alone.
        for (std::size_t i = 0; i < pcs.size(); ++i) sent.push_back({pcs[i], t + i});
    }
    return sent;
}

// Takes the list by value, so one base list can serve many cases unchanged.
std::vector<PictureId> without(std::vector<PictureId> pictures, auto drop) {
    std::erase_if(pictures, drop);
    return pictures;
}

TEST(BenchPictureTally, MissingPicturesAreSortedByTheRuleThatMayDropThem) {
    const std::vector<std::string> pcs{"pc-001", "pc-002", "pc-003"};
    // pc-003 sends as well but is not watched, so its pictures must not be counted as expected.
    const std::set<std::string> watched{"pc-001", "pc-002"};
    const auto sent = steady_sending(pcs);
    auto with_soon = sent;
    // Appended behind the pictures of 20000 ms, so this case also covers a sent list that is not
    // in time order.
    with_soon.push_back({"pc-001", 5300});  // 300 ms after its previous picture
    TallyRules rules;
    rules.from_ms = 3000;
    rules.to_ms = 12500;  // 10 pictures of each watched PC
    rules.shortest_gap_ms = 500;
    // A run needs six missing pictures with neighbours at most 1000 ms apart. Both watched PCs'
    // pictures between 5000 and 7001 make exactly six and qualify; ending at 6001 leaves four,
    // which stay unexplained.
    rules.lag_run = 6;
    rules.lag_gap_ms = 1000;
    rules.lag_margin_ms = 1000;
    const auto watched_only = without(sent, [](const PictureId& id) { return id.pc == "pc-003"; });

    struct Case {
        const char* name;
        std::vector<PictureId> sent;
        std::vector<PictureId> received;
        PictureTally expected;
    };
    // In each row the expected count equals the received pictures plus those missing as too soon,
    // in a lag run or unexplained. The straggler case gives 12 + 0 + 7 + 1 = 20.
    const std::vector<Case> cases{
        {"everything arrives, also before and after the window", sent, watched_only, {20, 20, 0, 0, 0, 0, 0}},
        {"one picture lost", sent,
         without(watched_only, [](const PictureId& id) { return id.pc == "pc-002" && id.taken_at_ms == 7001; }),
         {20, 19, 0, 0, 0, 1, 0}},
        {"a picture sent too soon after the last is lost", with_soon, watched_only, {21, 20, 1, 0, 0, 0, 0}},
        {"a stretch of both PCs' pictures is lost at once", sent,
         without(watched_only, [](const PictureId& id) { return id.taken_at_ms >= 5000 && id.taken_at_ms <= 7001; }),
         {20, 14, 0, 6, 1, 0, 0}},
        {"a straggler next to the stretch counts with it, a later loss does not", sent,
         without(watched_only,
                 [](const PictureId& id) {
                     // The loss at 8001 comes 1000 ms after the stretch ends at 7001 and joins it,
                     // making seven. The one at 11001 is 4000 ms after that end, too far away, and
                     // stays unexplained.
                     return (id.taken_at_ms >= 5000 && id.taken_at_ms <= 7001) ||
                            (id.pc == "pc-002" && (id.taken_at_ms == 8001 || id.taken_at_ms == 11001));
                 }),
         {20, 12, 0, 7, 1, 1, 0}},
        {"one PC's stretch among the other's pictures that arrived", sent,
         without(watched_only,
                 [](const PictureId& id) { return id.pc == "pc-001" && id.taken_at_ms >= 4000 && id.taken_at_ms <= 9000; }),
         {20, 14, 0, 6, 1, 0, 0}},
        {"losses spread out are unexplained however many", sent,
         without(watched_only,
                 [](const PictureId& id) {
                     // Neighbouring losses lie 1001 or 1999 ms apart, just over the allowed gap of
                     // 1000, so these seven form no run although a run needs only six.
                     for (std::uint64_t t : {3000, 4001, 6000, 7001, 9000, 10001, 12000}) {
                         if (id.taken_at_ms == t) return true;
                     }
                     return false;
                 }),
         {20, 13, 0, 0, 0, 7, 0}},
        {"a stretch shorter than a lag run is unexplained", sent,
         without(watched_only, [](const PictureId& id) { return id.taken_at_ms >= 5000 && id.taken_at_ms <= 6001; }),
         {20, 16, 0, 0, 0, 4, 0}},
        {"another PC's picture and a repeated one are unexpected", sent,
         [&] {
             // The three extras raise only the unexpected count; received stays at 20, so a repeat
             // is not counted twice. Time 4001 was sent by pc-002, so the last extra is caught
             // only when PC and time are compared together.
             auto received = watched_only;
             received.push_back({"pc-003", 4002});
             received.push_back({"pc-001", 4000});
             received.push_back({"pc-001", 4001});  // never sent
             return received;
         }(),
         {20, 20, 0, 0, 0, 0, 3}},
        {"nothing arrives", sent, {}, {20, 0, 0, 20, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tally_pictures(c.sent, watched, c.received, rules);
        EXPECT_EQ(got.expected, c.expected.expected);
        EXPECT_EQ(got.received, c.expected.received);
        EXPECT_EQ(got.too_soon, c.expected.too_soon);
        EXPECT_EQ(got.in_lag_runs, c.expected.in_lag_runs);
        EXPECT_EQ(got.lag_runs, c.expected.lag_runs);
        EXPECT_EQ(got.unexplained, c.expected.unexplained);
        EXPECT_EQ(got.unexpected, c.expected.unexpected);
    }
}

TEST(BenchPictureTally, ConsolePicturesAreReadFromTheirHeader) {
    // Builds a message by hand: tag, version, id length, id, the time in eight bytes with the
    // highest first, then five more header bytes and the filler picture. The header is 16 bytes
    // plus the id.
    auto frame = [](std::string id, std::uint64_t taken, std::size_t picture_bytes) {
        std::vector<std::uint8_t> out{0x54, 1, static_cast<std::uint8_t>(id.size())};
        out.insert(out.end(), id.begin(), id.end());
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(taken >> shift));
        for (std::uint8_t b : {0x01, 0xE0, 0x01, 0x2C, 0x01}) out.push_back(b);  // 480 x 300, JPEG
        out.insert(out.end(), picture_bytes, 0xAB);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        std::optional<PictureId> expected;
    };
    auto wrong_tag = frame("pc-001", 5, 10);
    wrong_tag[0] = 0x55;
    auto wrong_version = frame("pc-001", 5, 10);
    wrong_version[1] = 2;
    auto cut = frame("pc-001", 5, 0);
    // With a six-character id the header takes 22 bytes; removing the last leaves 21, one too few
    // to read.
    cut.pop_back();
    const std::vector<Case> cases{
        {"a picture", frame("pc-001", 1765740000123, 30 * 1024), PictureId{"pc-001", 1765740000123}},
        {"the longest id", frame(std::string(64, 'x'), 1, 1), PictureId{std::string(64, 'x'), 1}},
        {"a header without a picture", frame("pc-9", 7, 0), PictureId{"pc-9", 7}},
        {"another tag", wrong_tag, std::nullopt},
        {"another version", wrong_version, std::nullopt},
        {"a header cut short", cut, std::nullopt},
        {"an empty id", frame("", 7, 10), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_console_picture(c.message);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // A refused message has no fields to compare, and the assertion above has already
        // confirmed that refusal was wanted.
        if (!got) continue;
        EXPECT_EQ(got->device_id, c.expected->pc);
        EXPECT_EQ(got->taken_at_ms, c.expected->taken_at_ms);
        // The size covers the whole message, header included: the first case gives 22 + 30720 =
        // 30742.
        EXPECT_EQ(got->bytes, c.message.size());
    }
}

}  // namespace
}  // namespace kiv::bench
