// The strict reader every JSON text goes through, the wire's and the
// console's own files alike: what it refuses and how it says so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/protocol/json_document.hpp"

namespace kiv::protocol::detail {
namespace {

// Runs texts through parse_json_document and compares success or the exact failure message.
// Positions count from 1 and name the byte where reading had to stop, which is one past the end
// when the text runs out: two spaces give byte 3. The limit is 127 nested levels, and here the
// brackets alone make up the depth.
TEST(JsonDocument, WhatReadsAndWhatIsRefused) {
    const auto nested = [](int levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    struct Case {
        std::string name;
        std::string text;
        std::string failure;  // empty: it reads
    };
    // The endless run of brackets reports depth, not byte 10001, so the limit applies while
    // reading. In the UTF-8 row, 0xC3 at byte 11 needs a continuation byte and 0x28 at byte 12 is
    // none, so byte 12 is named.
    const std::vector<Case> cases{
        {"an object", R"({"labs":{"k":{"ca_pem":"a","last_addr":""}}})", ""},
        {"white space around the value", " \n\t{\"labs\":{}}\r\n ", ""},
        {"equal names in different objects", R"({"a":{"x":1},"b":{"x":1}})", ""},
        {"127 levels", nested(127), ""},
        {"a number too large for a double", R"({"x":1e400})", "not valid JSON at byte 10"},
        {"empty text", "", "not valid JSON at byte 1"},
        {"only white space", "  ", "not valid JSON at byte 3"},
        {"a member given twice", R"({"labs":{},"labs":{}})", "member labs given twice"},
        {"a member given twice two levels in", R"({"labs":{"k":{"ca_pem":"a","ca_pem":"b","last_addr":""}}})",
         "member ca_pem given twice"},
        {"a name that is no field name given twice", R"({"Hub Name":1,"Hub Name":2})", "a member given twice"},
        {"a name given twice among many", [] {
             // Names m0 to m39 come first, then m7 again with 32 others in between, so comparing
             // neighbours would not find it.
             std::string text = "{";
             for (int i = 0; i < 40; ++i) text += "\"m" + std::to_string(i) + "\":0,";
             return text + "\"m7\":1}";
         }(), "member m7 given twice"},
        {"text after the value", R"({"labs":{}} x)", "not valid JSON at byte 13"},
        {"a second value", R"({"labs":{}}{})", "not valid JSON at byte 12"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"labs\":{}}", "not valid JSON at byte 1"},
        {"128 levels", nested(128), "nesting is 128 levels deep"},
        {"deep without end", std::string(10000, '['), "nesting is 128 levels deep"},
        {"a comment", "{\"labs\":{}} // note", "not valid JSON at byte 13"},
        {"not UTF-8 in a name", "{\"labs\":{\"\xc3\x28\":{}}}", "not valid JSON at byte 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_json_document(c.text);
        if (c.failure.empty()) {
            // The error is evaluated only if this check fails, when there is one to show.
            EXPECT_TRUE(read) << read.error().full_text();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().full_text(), c.failure);
        }
    }
}

}  // namespace
}  // namespace kiv::protocol::detail
