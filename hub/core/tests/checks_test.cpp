/*
 * Tests the hub's checks on outside input: ids, hex, lab names, hardware and PC texts, thumbnail
 * frames, and the limit on slots per address. Most tests walk a table of inputs and expected
 * results, with an empty optional standing for a refused or discarded value. The limits are tested
 * on both sides, and multi-byte characters show whether a rule counts characters or bytes. The
 * address slot test instead follows one map through taking and dropping slots, since its result
 * depends on which slots are still held.
 */
#include "kiv/hub/core/checks.hpp"

#include <gtest/gtest.h>

#include "kiv/common/hex.hpp"
#include "kiv/hub/net/address_slot.hpp"
#include "kiv/hub/core/thumbnail.hpp"

namespace kiv::hub {
namespace {

TEST(HubChecks, IdCharsAndHex) {
    struct IdCase {
        std::string text;
        bool valid;
    };
    // The last text is built with an explicit length, because a plain literal would end at the
    // null byte and test just "a".
    for (const auto& c : std::vector<IdCase>{{"pc-01.lab_A", true}, {"", false}, {"pc 1", false}, {"pc/1", false},
                                             {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false}}) {
        EXPECT_EQ(is_valid_pc_id(c.text), c.valid) << c.text;
    }
    struct HexCase {
        std::string text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // Empty input is valid and gives zero bytes, unlike an odd digit count or a non-hex letter,
    // which give nullopt. The upper limit is 8192 digits, or 4096 bytes; 8194 is the next even
    // length, so it fails for its size and not for being odd.
    const std::vector<HexCase> hex{
        {"0aFF", std::vector<std::uint8_t>{0x0a, 0xff}}, {"", std::vector<std::uint8_t>{}}, {"abc", std::nullopt},
        {"zz", std::nullopt}, {std::string(8194, 'a'), std::nullopt}, {std::string(8192, '0'), std::vector<std::uint8_t>(4096)},
    };
    // The message is cut to ten characters to keep the 8000-digit cases out of the log.
    for (const auto& c : hex) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text.substr(0, 10);
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xff}), "000fff");
}

TEST(HubChecks, LabNameAndTextLength) {
    const std::string khmer = "\xe1\x9e\x80";
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // Sixty characters of three bytes each make 180 bytes. The name is accepted, so the limit of
    // 60 counts characters.
    std::string khmer60;
    for (int i = 0; i < 60; ++i) khmer60 += khmer;
    // White space at the ends is trimmed before the name is judged, so three spaces become an
    // empty name and are refused. A control character inside the name refuses it rather than being
    // removed.
    const std::vector<Case> cases{
        {"  Room 4  ", "Room 4"},          {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::nullopt}, {"Room\t4", std::nullopt},
        {"   ", std::nullopt},             {"Room\xc2\x85", "Room"},  // U+0085 is white space at the end
        {"Ro\xc2\x85om", std::nullopt},    {khmer60, khmer60},
    };
    for (const auto& c : cases) {
        auto r = check_lab_name(c.text);
        EXPECT_EQ(r.name, c.name) << c.text;
        if (!c.name) {
            EXPECT_EQ(r.error, std::optional<std::string>(std::string(lab_name_rule_text)));
        }
    }
    std::string k500, k501;
    for (int i = 0; i < 500; ++i) k500 += khmer;
    k501 = k500 + khmer;
    // Here nullopt means that the text is fine. The 500 characters take 1500 bytes, so this limit
    // counts characters too.
    EXPECT_EQ(check_text_length(k500), std::nullopt);
    EXPECT_EQ(check_text_length(k501), std::optional<std::string>("text is longer than 500 characters"));
}

TEST(HubChecks, HardwareTexts) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Firmware placeholders are matched after trimming and without regard to case. A text that is
    // one character repeated, such as "0000" or "xx", is dropped, while a lone "X" stays. The long
    // text shows the cut: 100 bytes go in and the first 64 come out.
    const std::vector<Case> cases{
        {"  TO BE FILLED BY O.E.M.  ", std::nullopt}, {"0000", std::nullopt}, {"xx", std::nullopt},
        {"X", "X"},                                     {"OptiPlex 7010\x07", "OptiPlex 7010"},
        {[] { std::string t; for (int i = 0; i < 50; ++i) t += "ab"; return t; }(),
         [] { std::string t; for (int i = 0; i < 32; ++i) t += "ab"; return t; }()}, {"N/A", std::nullopt},
        {"\xc3\xa9\xc3\xa9", std::nullopt},  // one character repeated, longer than a byte
        {"\xc3\xa9", std::nullopt},          // a single two-byte character is longer than one byte
        {"Lenovo", "Lenovo"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_hardware_text(c.in), c.out) << c.in;
    // A placeholder manufacturer becomes an empty string, because that member is not optional,
    // while a placeholder in the last member becomes nullopt.
    EXPECT_EQ(clean_hardware(protocol::Hardware{"System Manufacturer", "ThinkCentre", "n/a"}),
              (protocol::Hardware{"", "ThinkCentre", std::nullopt}));
    // With both leading members discarded the whole record goes, even though "S1" on its own would
    // be kept.
    EXPECT_EQ(clean_hardware(protocol::Hardware{"none", "unknown", "S1"}), std::nullopt);
    // This function also trims and cuts to 60 characters: "Lab " is 4, which leaves room for 56 of
    // the 70 letters.
    EXPECT_EQ(strip_control_chars("  Lab\x01 " + std::string(70, 'a') + " "), "Lab " + std::string(56, 'a'));
}

// A PC's texts lose every control character but tab, and nothing else: no
// trimming, no cut, other characters kept as sent.
TEST(HubChecks, PcTextsLoseControlCharactersButTab) {
    // Literals such as "a\x01" "b" are split because a hex escape takes in as many hex digits as
    // follow it. From an escape sequence just the control byte goes, so "[31m" stays. U+00A0, the
    // first character after the C1 control range, is kept.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\x01" "b", "ab"},
        {"\x1b[31mred", "[31mred"},
        {"tab\tkept", "tab\tkept"},
        {"line\nbreak", "linebreak"},
        {"cr\r\nlf", "crlf"},
        {"del\x7f and \xc2\x85next \xc2\x9f end", "del and next  end"},  // 127, U+0085, U+009F
        {"  spaces kept  ", "  spaces kept  "},
        {"\xe1\x9e\x80\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a \xc2\xa0", "\xe1\x9e\x80\xe1\x9f\x92\xe1\x9e\x98\xe1\x9f\x82\xe1\x9e\x9a \xc2\xa0"},
        {std::string(600, 'a') + "\x01", std::string(600, 'a')},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_pc_text(c.in), c.out) << c.in;

    protocol::DeviceInfo info{"pc-01", "host\x1b]0;x\x07-1", "Debian\n12", "1.0\r", "aa:\x02" "bb",
                              protocol::Hardware{"Len\x01ovo", "T\tC", "S\x1b" "1"}};
    // Changes the record in place, nested hardware texts included.
    clean_device_info(info);
    EXPECT_EQ(info, (protocol::DeviceInfo{"pc-01", "host]0;x-1", "Debian12", "1.0", "aa:bb",
                                          protocol::Hardware{"Lenovo", "T\tC", "S1"}}));
}

// Builds a frame with a 15-byte header: the 0x54 mark, the version, an 8-byte time fixed at
// 0x0102, width, height and format, then the picture. Numbers are big-endian, so a width of 480
// becomes 0x01 0xE0. Nothing is checked here, which lets the cases make bad frames.
std::vector<std::uint8_t> frame(std::uint8_t version, std::uint16_t w, std::uint16_t h, std::uint8_t format,
                                std::vector<std::uint8_t> picture) {
    std::vector<std::uint8_t> f{0x54, version, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    f.push_back(w >> 8);
    f.push_back(w & 0xff);
    f.push_back(h >> 8);
    f.push_back(h & 0xff);
    f.push_back(format);
    f.insert(f.end(), picture.begin(), picture.end());
    return f;
}

TEST(HubChecks, ThumbnailFrames) {
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
    const std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0};
    // The four zero bytes are the RIFF length. The frame is still accepted, so the parser does not
    // hold that field against the real size.
    const std::vector<std::uint8_t> webp{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> id;
        std::string error;  // empty: accepted
    };
    // Several cases also fix the order of the checks. A two-byte frame with a wrong mark or
    // version gets that error and not "too short"; width 0 is reported before the empty picture;
    // 262145 bytes of 0xFF are refused for size before their format is looked at. A missing device
    // id is allowed, but an empty one is not valid.
    const std::vector<Case> cases{
        {"one byte", {0x54}, std::nullopt, "frame too short"},
        {"wrong magic", {0x55, 1}, std::nullopt, "not a thumbnail frame"},
        {"version 2", {0x54, 2}, std::nullopt, "thumbnail version 2 not supported"},
        {"header cut", {0x54, 1, 0, 0}, std::nullopt, "frame too short"},
        {"format 4", frame(1, 480, 270, 4, jpeg), std::nullopt, "image format 4 not supported"},
        {"width 0", frame(1, 0, 270, 1, {}), std::nullopt, "picture size 0\u00d7270 not allowed"},
        {"too high", frame(1, 480, 1921, 1, jpeg), std::nullopt, "picture size 480\u00d71921 not allowed"},
        {"empty picture", frame(1, 480, 270, 1, {}), std::nullopt, "picture is empty"},
        {"too big", frame(1, 480, 270, 1, std::vector<std::uint8_t>(262'145, 0xFF)), std::nullopt,
         "picture of 262145 bytes is larger than 262144"},
        {"png with jpeg bytes", frame(1, 480, 270, 3, jpeg), std::nullopt, "picture bytes do not match their format"},
        {"short webp", frame(1, 480, 270, 2, {'R', 'I', 'F', 'F'}), std::nullopt,
         "picture bytes do not match their format"},
        {"bad device id", frame(1, 480, 270, 1, jpeg), "pc 1", "device id not valid"},
        {"empty device id", frame(1, 480, 270, 1, jpeg), "", "device id not valid"},
        {"long device id", frame(1, 480, 270, 1, jpeg), std::string(65, 'a'), "device id not valid"},
        {"jpeg", frame(1, 480, 270, 1, jpeg), "pc-1", ""},
        {"png", frame(1, 1920, 1, 3, png), std::nullopt, ""},
        {"webp", frame(1, 1, 1920, 2, webp), "pc-1", ""},
        {"largest picture", frame(1, 480, 270, 1, [] { std::vector<std::uint8_t> v(262'144, 0); v[0]=0xFF; v[1]=0xD8; v[2]=0xFF; return v; }()), "pc-1", ""},
    };
    for (const auto& c : cases) {
        // The view points into c.id, which outlives the call.
        auto result = parse_thumbnail_frame(c.bytes, c.id ? std::optional<std::string_view>(*c.id) : std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<Thumbnail>(result)) << c.name << ": " << std::get<ThumbnailError>(result).text;
        } else {
            ASSERT_TRUE(std::holds_alternative<ThumbnailError>(result)) << c.name;
            EXPECT_EQ(std::get<ThumbnailError>(result).text, c.error) << c.name;
        }
    }
    auto good = std::get<Thumbnail>(parse_thumbnail_frame(frame(1, 480, 270, 1, jpeg), "pc-1"));
    // The console's frame is the PC's frame with the id put in after the version: one length byte,
    // 4, then "pc-1". The rest, from the time on, is unchanged.
    std::vector<std::uint8_t> expected{0x54, 1, 4, 'p', 'c', '-', '1', 0, 0, 0, 0, 0, 0, 0x01, 0x02,
                                       0x01, 0xE0, 0x01, 0x0E, 1, 0xFF, 0xD8, 0xFF, 0xE0};
    EXPECT_EQ(good.console_frame, expected);
    EXPECT_EQ(good.taken_at, 0x0102u);
    EXPECT_EQ(good.width, 480);
    EXPECT_EQ(good.height, 270);
}

TEST(HubAddressSlots, CountPerAddressUpToTheLimit) {
    namespace ip = boost::asio::ip;
    // The limit is passed to each take rather than stored in the map, so the test can use 8 here
    // and 1 further down.
    auto map = AddressSlotMap::make();
    const auto peer = ip::make_address("192.0.2.5");
    std::vector<AddressSlot> held;
    for (int i = 0; i < 8; ++i) {
        auto slot = map->take(8, peer);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(map->take(8, peer));
    EXPECT_EQ(map->count(peer), 8u);
    // Destroying a slot gives its place back, so the next take succeeds.
    held.pop_back();
    auto again = map->take(8, peer);
    EXPECT_TRUE(again);
    EXPECT_TRUE(map->take(8, ip::make_address("192.0.2.6")));  // taken and dropped at once
    // Sixty loopback slots are held at once, 20 for each address and far above the limit of 8.
    // They stay held to the end of the test.
    std::vector<AddressSlot> loopback;
    for (const char* a : {"127.0.0.1", "::1", "127.9.9.9"}) {
        for (int i = 0; i < 20; ++i) {
            auto slot = map->take(8, ip::make_address(a));
            ASSERT_TRUE(slot);
            loopback.push_back(std::move(*slot));
        }
    }
    EXPECT_EQ(map->size(), 1u);  // only 192.0.2.5; loopback is never counted
    // A v4-mapped loopback address counts like any other address.
    auto mapped = map->take(1, ip::make_address("::ffff:127.0.0.1"));
    ASSERT_TRUE(mapped);
    // With a limit of 1 the slot held in mapped fills the address, so a second take is refused.
    EXPECT_FALSE(map->take(1, ip::make_address("::ffff:127.0.0.1")));
    // An address leaves the map along with its last slot. The loopback slots are still held here,
    // yet the size drops to 0.
    held.clear();
    again.reset();
    mapped.reset();
    EXPECT_EQ(map->size(), 0u);
}

}  // namespace
}  // namespace kiv::hub
