// The encoding rules every message shares: strict reading, member order,
// presence rules, numbers, escapes, floats and invalid UTF-8.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/protocol/action.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/console_message.hpp"
#include "kiv/protocol/device_view.hpp"

namespace kiv::protocol {
namespace {

// Checks the console protocol's JSON reading and writing by table: a case pairs an input with the
// result it must give, and a loop runs it through the parser or serializer. Reading tests hand raw
// text to parse_console_message, or to read_json for floats, and look at success, value or exact
// failure text. Writing tests build a value and compare or search its JSON. The tests share no
// state and can run in any order. Limits are pinned from both sides, such as protocol 65535 and
// 65536.
struct ReadCase {
    std::string name;
    std::string text;
    bool reads;
};

// A required member must be there and not null, an optional one such as device may be missing or
// null, and a defaulted one such as offset may be missing but not null. Unknown members are
// skipped, yet their contents still have to pass the duplicate check. The 16-bit protocol must be
// spelled as a plain integer: 1.0 and 1e0 fail though both equal 1.
TEST(JsonCore, ConsoleMessageReadRules) {
    // In a raw literal an escape such as \t reaches the parser as two characters and is legal
    // JSON; in an ordinary literal it becomes a bare tab, which must be refused. Keep that
    // difference when adding rows.
    const std::vector<ReadCase> cases{
        {"resume with request_id first", R"({"request_id":"r1","type":"resume","token":"t"})", true},
        {"resume with type first", R"({"type":"resume","request_id":"r1","token":"t"})", true},
        {"logout with extra members", R"({"type":"logout","request_id":"r9","x":[1,{"y":null}]})", true},
        {"type twice, same tag", R"({"type":"logout","type":"logout"})", false},
        {"field twice, equal values", R"({"type":"resume","request_id":"a","request_id":"a","token":"t"})", false},
        {"duplicate inside a skipped member", R"({"type":"logout","x":{"a":1,"a":1}})", false},
        {"duplicate deep in a skipped array", R"({"type":"logout","x":[[{"b":{"c":1,"c":2}}]]})", false},
        {"unknown object member skipped", R"({"type":"hello","protocol":1,"extra":{"a":[1,2,{"b":null}]}})", true},
        {"unknown member in a nested record skipped",
         R"({"type":"set_seat","request_id":"r","device_id":"d","seat":{"row":0,"col":0,"z":[{}]}})", true},
        {"protocol 1", R"({"type":"hello","protocol":1})", true},
        {"protocol 65535", R"({"type":"hello","protocol":65535})", true},
        {"protocol 65536", R"({"type":"hello","protocol":65536})", false},
        {"protocol -1", R"({"type":"hello","protocol":-1})", false},
        {"protocol 1.0", R"({"type":"hello","protocol":1.0})", false},
        {"protocol 1e0", R"({"type":"hello","protocol":1e0})", false},
        {"protocol as a string", R"({"type":"hello","protocol":"1"})", false},
        {"protocol beyond 64 bits", R"({"type":"hello","protocol":18446744073709551616})", false},
        {"protocol null", R"({"type":"hello","protocol":null})", false},
        {"protocol missing", R"({"type":"hello"})", false},
        {"required text null", R"({"type":"resume","request_id":null,"token":"t"})", false},
        {"optional missing", R"({"type":"live_view"})", true},
        {"optional null", R"({"type":"live_view","device":null})", true},
        {"defaulted missing", R"({"type":"audit","request_id":"r","limit":5})", true},
        {"defaulted null", R"({"type":"audit","request_id":"r","limit":5,"offset":null})", false},
        {"white space around", " \t\r\n{\"type\":\"logout\"} \n\t\r ", true},
        {"second object after the first", R"({"type":"logout"}{"type":"logout"})", false},
        {"trailing comma text", R"({"type":"logout"},)", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"logout\"}", false},
        {"not an object", R"(["type","logout"])", false},
        {"a bare string", R"("logout")", false},
        {"empty text", "", false},
        {"tag in capitals", R"({"type":"Logout"})", false},
        {"tag not a string", R"({"type":7})", false},
        {"tag of another message type", R"({"type":"welcome","protocol":1})", false},
        {"tag missing", R"({"request_id":"r"})", false},
        {"member name differing in case", R"({"type":"hello","Protocol":1})", false},
        {"invalid UTF-8 in a text", "{\"type\":\"rename_lab\",\"request_id\":\"r\",\"name\":\"\xFF\"}", false},
        {"lone surrogate escape", R"({"type":"rename_lab","request_id":"r","name":"\ud800"})", false},
        {"escaped pair reads", R"({"type":"rename_lab","request_id":"r","name":"\ud83d\ude00"})", true},
        {"comment", R"({"type":"logout"/* x */})", false},
        {"raw tab inside a text", "{\"type\":\"rename_lab\",\"request_id\":\"r\",\"name\":\"a\tb\"}", false},
        {"escaped tab inside a text", R"({"type":"rename_lab","request_id":"r","name":"a\tb"})", true},
        {"leading zero", R"({"type":"hello","protocol":01})", false},
        {"form feed is no white space", "\f{\"type\":\"logout\"}", false},
    };
    for (const auto& c : cases) {
        const auto read = parse_console_message(c.text);
        // The comparison can fail either way, so the error is asked for only when the read failed;
        // a text that wrongly reads has none.
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().full_text());
    }
}

TEST(JsonCore, EveryPrefixOfAMessageFails) {
    // Each text ends with the brace that closes its outer object, so every shorter piece is empty
    // or an unclosed object. Some cuts fall within an escape, a number or a nested array.
    const std::vector<std::string> texts{
        R"({"type":"command","request_id":"r","targets":["a"],"action":{"kind":"lock","message":"m","blank":true}})",
        R"({"type":"input","device":"pc","events":[{"kind":"wheel","dx":-120,"dy":0}]})",
        R"({"type":"audit","request_id":"r","limit":50,"offset":0,"who":"D\u00e9"})",
    };
    for (const auto& text : texts) {
        // The whole text must read first; otherwise its prefixes could fail for a reason unrelated
        // to the cut.
        ASSERT_TRUE(parse_console_message(text)) << text;
        for (std::size_t length = 0; length < text.size(); ++length)
            EXPECT_FALSE(parse_console_message(text.substr(0, length))) << text.substr(0, length);
    }
}

TEST(JsonCore, MembersInAnyOrderReadAlike) {
    const auto first = parse_console_message(R"({"request_id":"r1","type":"resume","token":"t"})");
    const auto second = parse_console_message(R"({"type":"resume","token":"t","request_id":"r1"})");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // The two reads would also be equal if both filled the wrong fields, so one is checked against
    // known values.
    EXPECT_EQ(*first, (ConsoleMessage{ConsoleMessage::Resume{"r1", "t"}}));
}

TEST(JsonCore, NestingDepth) {
    // The message's object is level 1; the nesting sits in a skipped member.
    const auto nested = [](int levels) {
        std::string inner;
        // The outer object already counts as one level: nested(127) holds 126 arrays and
        // nested(128) holds 127.
        for (int i = 0; i < levels - 1; ++i) inner += '[';
        for (int i = 0; i < levels - 1; ++i) inner += ']';
        return R"({"type":"logout","x":)" + inner + "}";
    };
    EXPECT_TRUE(parse_console_message(nested(127)));
    const auto deep = parse_console_message(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().full_text(), "nesting is 128 levels deep");
    // Far past the limit the reader has to return an ordinary failure, not run out of stack,
    // whether the brackets are balanced or never closed.
    EXPECT_FALSE(parse_console_message(std::string(10000, '[') + std::string(10000, ']')));
    EXPECT_FALSE(parse_console_message("{\"x\":" + std::string(10000, '[')));
}

// A failure may name members, types and element positions, but not values from the input. A
// repeated request_id is named, whereas 0000abcdef is reported as just a member. The path runs
// from the outside in: a bad second target gives command, then member targets, then element 1,
// counted from 0.
TEST(JsonCore, FailuresNameTheRuleWithoutQuotingInput) {
    struct Case {
        std::string text;
        std::string failure;
    };
    // Byte positions count from 1: in the last row 25 valid bytes precede the 0xFF, so byte 26 is
    // reported.
    const std::vector<Case> cases{
        {R"({"type":"login","request_id":"a","request_id":"b","name":"n","pin":"4321"})",
         "member request_id given twice"},
        {R"({"type":"login","request_id":"a","name":"n","pin":4321})", "login: member pin: expected a text"},
        {R"({"type":"login","request_id":"a","name":"n"})", "login: member pin missing"},
        {R"({"type":"s3cret-token"})", "unknown type"},
        {R"({"type":"logout","0000abcdef":1,"0000abcdef":1})", "a member given twice"},
        {R"({"type":"hello","protocol":70000})", "hello: member protocol: expected an unsigned 16-bit integer"},
        {R"({"type":"command","request_id":"r","targets":["a",7],"action":{"kind":"unlock"}})",
         "command: member targets: element 1: expected a text"},
        {R"({"type":"command","request_id":"r","targets":[],"action":{"kind":"Lock"}})",
         "command: member action: unknown kind"},
        {"{\"type\":\"login\",\"pin\":\"98\xFF\"}", "not valid JSON at byte 26"},
    };
    for (const auto& c : cases) {
        const auto read = parse_console_message(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().full_text(), c.failure) << c.text;
        // These two checks do not depend on the wording in the table, so they still guard the rule
        // if an expected text is changed.
        EXPECT_EQ(read.error().full_text().find("4321"), std::string::npos);
        EXPECT_EQ(read.error().full_text().find("s3cret"), std::string::npos);
    }
}

// Control characters below 0x20 become escapes, while slash, 0x7F and valid UTF-8 pass unchanged.
// Invalid UTF-8 becomes U+FFFD, the bytes EF BF BD. A cut-off E2 82 could have begun a valid
// character and gives one replacement; C0 AF could not, so each of its bytes gives one.
TEST(JsonCore, TextEscapesAndInvalidUtf8) {
    struct Case {
        std::string text;
        std::string written;
    };
    // The explicit length 5 keeps the zero byte, which would otherwise end the string. Literals
    // are split before cd because c and d are hex digits and would join the preceding \x escape.
    const std::vector<Case> cases{
        {"a\tb\nc\x1f", R"(a\tb\nc\u001f)"},
        {"\xC3\xA9/\x7F", "\xC3\xA9/\x7F"},
        {"\"\\", R"(\"\\)"},
        {std::string("\b\f\r\x01\0", 5), R"(\b\f\r\u0001\u0000)"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                   // one maximal prefix, one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        // Plain runs between escapes, at either end and alone.
        {"", ""},
        {"Lab 4 east", "Lab 4 east"},
        {"room \"4\" \\ wing\tB\xC3\xA9 end", R"(room \"4\" \\ wing\tB)" "\xC3\xA9 end"},
        {"\"lead", R"(\"lead)"},
        {"tail\n", R"(tail\n)"},
        {"ab\xFF\xFE" "cd\x7F\"", "ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd\x7F\\\""},
    };
    for (const auto& c : cases) {
        const ConsoleEvent event{ConsoleEvent::Lab{c.text}};
        EXPECT_EQ(serialize_console_event(event), R"({"type":"lab","name":")" + c.written + R"("})");
    }
    // The update event's folder holding the byte 0xFF still gives valid JSON.
    const ConsoleEvent update{ConsoleEvent::Update{std::nullopt, std::nullopt, std::string("/srv/up\xFF")}};
    const std::string written = serialize_console_event(update);
    EXPECT_EQ(written, "{\"type\":\"update\",\"request_id\":null,\"offer\":null,\"folder\":\"/srv/up\xEF\xBF\xBD\"}");
    // Reading back shows that the replacement is lossy: the folder returns with U+FFFD where 0xFF
    // was.
    const auto read = parse_console_event(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<ConsoleEvent::Update>(read->value).folder, "/srv/up\xEF\xBF\xBD");
}

DeviceView view_with_load(float load) {
    DeviceView view;
    view.id = "pc";
    view.cpu_percent = load;
    return view;
}

// Shortest means the fewest digits that still read back as the same float, so 0.1f gives 0.1. NaN
// and the infinities become null because JSON has no number for them.
TEST(JsonCore, FloatsWrittenShortest) {
    struct Case {
        float value;
        std::string written;
    };
    const std::vector<Case> cases{
        {5.0f, "5.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {12.5f, "12.5"},
        {0.1f, "0.1"},
        {1e20f, "1e+20"},
        {1e-7f, "1e-07"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        const std::string text = write_json(view_with_load(c.value));
        // The comma after the value stops a prefix from matching: without it, 0.1 would also be
        // found in 0.10000000149.
        const std::string member = R"("cpu_percent":)" + c.written + ",";
        EXPECT_NE(text.find(member), std::string::npos) << c.written << " in " << text;
    }
}

TEST(JsonCore, FloatsReadToNearest) {
    struct Case {
        std::string number;
        float value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. 1e39
    // exceeds the largest float and becomes infinity instead of failing; 1e-50 is too small and
    // becomes zero, keeping its sign when negative.
    const std::vector<Case> cases{
        {"12", 12.0f},         {"12.5", 12.5f},       {"0.1", 0.1f},          {"1e39", inf},
        {"-1e39", -inf},       {"1e-50", 0.0f},       {"-1e-50", -0.0f},       {"3.4028235e38", 3.4028235e38f},
        {"16777217", 16777216.0f}, {"-7", -7.0f},     {"1E2", 100.0f},
    };
    for (const auto& c : cases) {
        const std::string text =
            R"({"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,)"
            R"("cpu_percent":)" + c.number +
            R"(,"mem_used_mb":1,"mem_total_mb":2,"student_app":false,"last_seen":3})";
        const auto read = read_json<DeviceView>(text);
        ASSERT_TRUE(read) << c.number << ": " << read.error().full_text();
        EXPECT_EQ(read->cpu_percent, c.value) << c.number;
        // -0.0f equals 0.0f, so the comparison above cannot see a lost sign.
        EXPECT_EQ(std::signbit(read->cpu_percent), std::signbit(c.value)) << c.number;
    }
}

// An empty optional is written as null rather than left out, and type comes before the other
// members.
TEST(JsonCore, WriterKeepsDeclaredOrderAndNulls) {
    const ConsoleMessage change{ConsoleMessage::ChangePin{"r1", "1111", "2222"}};
    EXPECT_EQ(serialize_console_message(change),
              R"({"type":"change_pin","request_id":"r1","old_pin":"1111","new_pin":"2222"})");
    const ConsoleEvent done{ConsoleEvent::Done{"r2", true, std::nullopt}};
    EXPECT_EQ(serialize_console_event(done), R"({"type":"done","request_id":"r2","ok":true,"error":null})");
}

}  // namespace
}  // namespace kiv::protocol
