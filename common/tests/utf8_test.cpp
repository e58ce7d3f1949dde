// The one UTF-8 check, against the shared table of cases, and the lengths
// its decoder gives to ill-formed sequences.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/common/utf8.hpp"
#include "utf8_cases.hpp"

namespace kiv {
namespace {

std::string encoded(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(Utf8, TheTableOfCases) {
    for (const auto& c : kiv::tables::utf8_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        // Decoding step by step agrees, and a valid text encodes back to itself.
        std::string again;
        bool all_valid = true;
        for (std::size_t i = 0; i < c.text.size();) {
            const auto step = decode_utf8(c.text, i);
            ASSERT_GE(step.length, 1u);
            ASSERT_LE(i + step.length, c.text.size());
            all_valid = all_valid && step.valid;
            if (step.valid) again += encoded(step.scalar);
            i += step.length;
        }
        EXPECT_EQ(all_valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(again, c.text);
        }
    }
}

// Each maximal ill-formed prefix is one step, so it becomes one U+FFFD.
TEST(Utf8, IllFormedSequencesTakeTheirMaximalPrefix) {
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> table = {
        {"\xe1\x9e" "a", {2, 1}},
        {"\xf0\x9f\x98", {3}},
        {"\xf0\x80\x80", {1, 1, 1}},
        {"\xed\xa0\x80", {1, 1, 1}},
        {"\xf4\x90\x80\x80", {1, 1, 1, 1}},
        {"\xc0\x80", {1, 1}},
        {"\xff\xfe", {1, 1}},
        {"\xe2\x82\xac", {3}},
    };
    for (const auto& [text, lengths] : table) {
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < text.size(); i += got.back()) got.push_back(decode_utf8(text, i).length);
        EXPECT_EQ(got, lengths) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace kiv
