// Many random inputs through the two file readers and both address rules:
// nothing crashes, and what they accept holds its promises.
#include <gtest/gtest.h>

#include <random>

#include <kiv/console/environment.hpp>
#include <kiv/console/lab_address.hpp>
#include <kiv/console/mode.hpp>
#include <kiv/console/placement.hpp>

namespace kiv::console {
namespace {

// Texts built from pieces that matter to the parsers, plus random bytes.
std::string random_text(std::mt19937& random) {
    // Whole tokens make near-valid JSON and addresses far likelier than single bytes would. Among
    // them are 4294967296, one more than 32 bits hold, Unicode spaces, and lone bytes such as \xff
    // that are not valid UTF-8.
    static const std::vector<std::string> pieces = {
        "{", "}", "[", "]", "\"", ":", ",", " ", "\t", "\n", "x", "y", "width", "height", "maximized", "hub", "true",
        "false", "null", "0", "1", "-", "+", ".", "e", "7400", "65535", "4294967296", "\"hub\"", "\"x\"",
        "localhost", "127.0.0.1", "[::1]", "/", "\u00a0", "\u3000", "\xff", "\xc3", "\xe2\x80\xa8", "\0",
    };
    std::uniform_int_distribution<int> count(0, 24);
    // The upper bound is inclusive, so pick can return pieces.size(), one past the last piece.
    // That extra value stands for a random byte.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size());
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    for (int n = count(random); n > 0; --n) {
        const std::size_t which = pick(random);
        text += which == pieces.size() ? std::string(1, static_cast<char>(byte(random))) : pieces[which];
    }
    return text;
}

TEST(ConsoleRandomInput, ReadersAndAddressRulesHoldUp) {
    // The fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(20261214);
    for (int round = 0; round < 200000; ++round) {
        const std::string text = random_text(random);

        // Most texts may well be refused; only an accepted one has to survive being written and
        // read again.
        if (auto placement = parse_placement(text)) {
            EXPECT_EQ(parse_placement(serialize_placement(*placement)), placement);
        }
        if (auto hub = parse_saved_hub(text)) {
            EXPECT_TRUE(is_valid_utf8(*hub));
        }

        // Applied to any text, valid address or not, so it must settle after one pass even on
        // nonsense.
        const std::string normalised = with_default_port(text);
        EXPECT_EQ(with_default_port(normalised), normalised) << "normalising twice changes nothing";

        const auto checked = check_address(text);
        if (checked) {
            // An accepted address comes back in its normalised form, not as it was typed.
            EXPECT_EQ(*checked, normalised);
            EXPECT_EQ(checked->find('/'), std::string::npos);
            EXPECT_FALSE(holds_unicode_space(*checked));
        } else {
            // A refusal must carry one of these two codes; any other would mean that a different
            // kind of error leaked out.
            EXPECT_TRUE(checked.error().code == CommandCode::bad_address ||
                        checked.error().code == CommandCode::this_computer);
        }
    }
}

}  // namespace
}  // namespace kiv::console
