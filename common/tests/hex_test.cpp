/*
 * Pins down the hex conversion both ways: lowercase digits going out, either case accepted coming
 * in, and nullopt for text that cannot be read.
 */
#include "kiv/common/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv {
namespace {

TEST(Hex, ToHexIsLowercaseTwoDigitsPerByte) {
    std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xab, 0xff, 0x10};
    EXPECT_EQ(to_hex(bytes), "000fabff10");
    EXPECT_EQ(to_hex(std::string_view("")), "");
}

TEST(Hex, FromHexTable) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // The last two rows bracket the length limit: 8192 digits give 4096 bytes, while 8194, also
    // even and all digits, are refused for their number alone.
    const std::vector<Case> cases{
        {"", std::vector<std::uint8_t>{}},
        {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
        {"ABcd", std::vector<std::uint8_t>{0xab, 0xcd}},
        {"abc", std::nullopt},    // odd length
        {"zz", std::nullopt},     // not a digit
        {"0x12", std::nullopt},   // no prefixes
        {" 12", std::nullopt},    // no white space
        {std::string(8192, 'a'), std::vector<std::uint8_t>(4096, 0xaa)},
        {std::string(8194, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_hex(c.text), c.bytes) << "input of " << c.text.size() << " characters: " << c.text.substr(0, 8);
    }
}

TEST(Hex, RoundTrip) {
    // Holds each byte value once, so every digit is met in both positions.
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(from_hex(to_hex(all)), all);
}

}  // namespace
}  // namespace kiv
