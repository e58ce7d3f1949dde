/*
 * Runs leading_type over a table of raw message texts and checks that it yields the type where the
 * text opens with a plain one, and nothing for reordered, spaced, escaped, empty or cut-off input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/bench/console_client.hpp"

namespace kiv::bench {
namespace {

TEST(LeadingType, OnlyALeadingPlainTypeIsTakenUnparsed) {
    struct Case {
        std::string text;
        std::optional<std::string> type;
    };
    const std::vector<Case> cases{
        {R"({"type":"device","device":{"id":"pc-001"}})", "device"},
        {R"({"type":"command_result","result":{"request_id":"clean-0","ok":1000}})", "command_result"},
        {R"({"type":"snapshot","devices":[]})", "snapshot"},
        // Not as the hub writes them: these have to be parsed.
        {R"({"device":{},"type":"device"})", std::nullopt},
        {R"({ "type":"device"})", std::nullopt},
        {R"({"type":"dev\"ice"})", std::nullopt},
        {R"({"type":""})", std::nullopt},
        {R"({"type":"device)", std::nullopt},
        {R"({"type":)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto type = leading_type(c.text);
        // Ends the test on a mismatch, because the line below dereferences c.type as soon as the
        // result holds a value.
        ASSERT_EQ(type.has_value(), c.type.has_value());
        if (type) EXPECT_EQ(std::string(*type), *c.type);
    }
}

}  // namespace
}  // namespace kiv::bench
