// Actions and input events: the kind-name and detail tables, the objects
// the writer makes, and what the readers accept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/protocol/action.hpp"
#include "kiv/protocol/console_message.hpp"
#include "kiv/protocol/input_event.hpp"

namespace kiv::protocol {
namespace {

using A = Action;

TEST(Action, KindNameAndDetailTable) {
    struct Case {
        Action action;
        std::string kind_name;
        std::optional<std::string> detail;
    };
    // One kind can have two names: Lock is "blank" when its flag is set, BlockSites with an empty
    // list is "allow_sites", and Power takes the name of its operation. A missing lock message
    // gives no detail, while an empty one gives an empty detail. For Update the detail is taken
    // from the manifest, which must be one whole JSON object with a text version; a number, an
    // array, broken JSON or trailing characters give no detail instead of an error.
    const std::vector<Case> cases{
        {{A::Lock{std::nullopt, false}}, "lock", std::nullopt},
        {{A::Lock{"", false}}, "lock", ""},
        {{A::Lock{"Eyes up", true}}, "blank", "Eyes up"},
        {{A::Unlock{}}, "unlock", std::nullopt},
        {{A::Message{"Hello"}}, "message", "Hello"},
        {{A::OpenUrl{"https://example.com"}}, "open_url", "https://example.com"},
        {{A::Power{PowerAction::shutdown}}, "shutdown", std::nullopt},
        {{A::Power{PowerAction::restart}}, "restart", std::nullopt},
        {{A::Power{PowerAction::log_out}}, "log_out", std::nullopt},
        {{A::CancelPower{}}, "cancel_power", std::nullopt},
        {{A::LowerHand{}}, "lower_hand", std::nullopt},
        {{A::Internet{true}}, "internet_on", std::nullopt},
        {{A::Internet{false}}, "internet_off", std::nullopt},
        {{A::BlockSites{{}}}, "allow_sites", std::nullopt},
        {{A::BlockSites{{"example.com", "example.org"}}}, "block_sites", "example.com, example.org"},
        {{A::Update{R"({"version":"0.2.0","size":5})", "sig"}}, "update", "version 0.2.0"},
        {{A::Update{R"( {"version":"0.2.0"} )", "sig"}}, "update", "version 0.2.0"},
        {{A::Update{R"({"version":2})", "sig"}}, "update", std::nullopt},
        {{A::Update{"not json", "sig"}}, "update", std::nullopt},
        {{A::Update{R"({"version":"1"} x)", "sig"}}, "update", std::nullopt},
        {{A::Update{R"(["version"])", "sig"}}, "update", std::nullopt},
        {{A::Update{R"({"size":1})", "sig"}}, "update", std::nullopt},
    };
    for (const auto& c : cases) {
        // The action is printed as JSON when a check fails, so that the row can be found in the
        // table.
        EXPECT_EQ(action_kind_name(c.action), c.kind_name) << write_json(c.action);
        EXPECT_EQ(action_detail(c.action), c.detail) << write_json(c.action);
        EXPECT_EQ(clone_action(c.action), c.action);
    }
}

TEST(Action, WrittenObjects) {
    struct Case {
        Action action;
        std::string text;
    };
    // These texts are compared byte for byte, so they fix the key order, the spacing and the
    // explicit null for a missing message. The kind written here is not the kind name of the table
    // above: a blanking lock is still "lock", and a restart is "power" with its operation in "op".
    const std::vector<Case> cases{
        {{A::Lock{std::nullopt, true}}, R"({"kind":"lock","message":null,"blank":true})"},
        {{A::Lock{"Look here", false}}, R"({"kind":"lock","message":"Look here","blank":false})"},
        {{A::Unlock{}}, R"({"kind":"unlock"})"},
        {{A::Message{"Hi"}}, R"({"kind":"message","text":"Hi"})"},
        {{A::OpenUrl{"https://a.b/c"}}, R"({"kind":"open_url","url":"https://a.b/c"})"},
        {{A::Power{PowerAction::restart}}, R"({"kind":"power","op":"restart"})"},
        {{A::CancelPower{}}, R"({"kind":"cancel_power"})"},
        {{A::LowerHand{}}, R"({"kind":"lower_hand"})"},
        {{A::Internet{false}}, R"({"kind":"internet","on":false})"},
        {{A::BlockSites{}}, R"({"kind":"block_sites","sites":[]})"},
        {{A::BlockSites{{"a.com", "b.org"}}}, R"({"kind":"block_sites","sites":["a.com","b.org"]})"},
        {{A::Update{"{}", "s"}}, R"({"kind":"update","manifest":"{}","signature":"s"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(c.action), c.text);
        // Reading the expected text, not the writer's own output, keeps a mistake shared by both
        // directions from going unnoticed.
        EXPECT_EQ(read_json<Action>(c.text).value(), c.action) << c.text;
    }
}

TEST(Action, ReaderEdges) {
    struct Case {
        std::string text;
        // No value means that the reader has to refuse the text.
        std::optional<Action> action;
    };
    // The lock rows show the defaults: a missing message or blank flag is filled in, and a null
    // message counts as missing, but a null flag is refused. Keys that the kind does not use are
    // skipped whatever they hold, as with the number and the object given to unlock. The kind may
    // come after its fields, but it must match in letter case. One null inside the site list
    // refuses the whole action.
    const std::vector<Case> cases{
        {R"({"kind":"lock"})", Action{A::Lock{std::nullopt, false}}},
        {R"({"kind":"lock","message":null,"blank":false})", Action{A::Lock{std::nullopt, false}}},
        {R"({"kind":"lock","blank":null})", std::nullopt},
        {R"({"kind":"message"})", std::nullopt},
        {R"({"kind":"internet","on":1})", std::nullopt},
        {R"({"kind":"unlock","text":5,"sites":{"a":[]}})", Action{A::Unlock{}}},
        {R"({"url":"https://x.org","other":[1],"kind":"open_url"})", Action{A::OpenUrl{"https://x.org"}}},
        {R"({"kind":"Lock"})", std::nullopt},
        {R"({"kind":"power","op":"reboot"})", std::nullopt},
        {R"({"kind":"block_sites","sites":["a.com",null]})", std::nullopt},
        {R"({"kind":"update","manifest":"m"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_json<Action>(c.text);
        if (c.action) {
            // ASSERT ends the test here on failure, because the next line dereferences the result.
            ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
            EXPECT_EQ(*read, *c.action) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
    // The same action as the bare text "lock" fails the whole request.
    EXPECT_FALSE(parse_console_message(R"({"type":"command","request_id":"r","targets":[],"action":"lock"})"));
}

TEST(InputEvent, WrittenObjectsAndReaderEdges) {
    using E = InputEvent;
    struct Golden {
        InputEvent event;
        std::string text;
    };
    const std::vector<Golden> goldens{
        {{E::Move{5000, 2500}}, R"({"kind":"move","x":5000,"y":2500})"},
        {{E::Button{MouseButton::left, true}}, R"({"kind":"button","button":"left","down":true})"},
        {{E::Wheel{0, -120}}, R"({"kind":"wheel","dx":0,"dy":-120})"},
        {{E::Key{"KeyA", false}}, R"({"kind":"key","code":"KeyA","down":false})"},
    };
    for (const auto& g : goldens) {
        EXPECT_EQ(write_json(g.event), g.text);
        EXPECT_EQ(read_json<InputEvent>(g.text).value(), g.event);
    }

    struct Case {
        std::string text;
        std::optional<InputEvent> event;
    };
    // Move accepts 10001, so the reader does not stop at 10000; it refuses -1 and 65536, which do
    // not fit an unsigned 16-bit number. Wheel takes the whole signed 16-bit range, -32768 to
    // 32767, and refuses one step beyond either end. A coordinate written 5.0 is refused although
    // its value is whole. The down flag has no default and must be a real boolean. A key code of
    // 40 characters is read back uncut.
    const std::vector<Case> cases{
        {R"({"kind":"move","x":10000,"y":0})", InputEvent{E::Move{10000, 0}}},
        {R"({"kind":"move","x":10001,"y":0})", InputEvent{E::Move{10001, 0}}},
        {R"({"kind":"move","x":65536,"y":0})", std::nullopt},
        {R"({"kind":"move","x":-1,"y":0})", std::nullopt},
        {R"({"kind":"move","x":5.0,"y":0})", std::nullopt},
        {R"({"kind":"wheel","dx":-32768,"dy":32767})", InputEvent{E::Wheel{-32768, 32767}}},
        {R"({"kind":"wheel","dx":0,"dy":32768})", std::nullopt},
        {R"({"kind":"wheel","dx":-32769,"dy":0})", std::nullopt},
        {R"({"kind":"button","button":"left"})", std::nullopt},
        {R"({"kind":"button","button":"Left","down":true})", std::nullopt},
        {R"({"kind":"key","code":"KeyA","down":1})", std::nullopt},
        {R"({"down":true,"code":"Enter","kind":"key","repeat":true})", InputEvent{E::Key{"Enter", true}}},
        {R"({"kind":"key","code":")" + std::string(40, 'q') + R"(","down":true})",
         InputEvent{E::Key{std::string(40, 'q'), true}}},
    };
    for (const auto& c : cases) {
        const auto read = read_json<InputEvent>(c.text);
        if (c.event) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
            EXPECT_EQ(*read, *c.event) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
}

TEST(InputEvent, OneBadEventSpoilsTheBatch) {
    std::string events;
    std::vector<InputEvent> expected;
    // Each event ends in a comma, so the strings below must add one more event to be valid JSON,
    // making 64 in all. The cast is needed because braces do not allow an int variable to narrow
    // to 16 bits.
    for (int i = 0; i < 63; ++i) {
        events += R"({"kind":"move","x":)" + std::to_string(i) + R"(,"y":1},)";
        expected.push_back(InputEvent{InputEvent::Move{static_cast<std::uint16_t>(i), 1}});
    }
    const std::string good = R"({"type":"input","device":"pc","events":[)" + events + R"({"kind":"key","code":"KeyB","down":true}]})";
    // Differs from the good text only in the last event, which lacks its down flag, so the 63
    // valid events before it cannot save the batch.
    const std::string bad = R"({"type":"input","device":"pc","events":[)" + events + R"({"kind":"key","code":"KeyB"}]})";
    const auto read = parse_console_message(good);
    ASSERT_TRUE(read);
    expected.push_back(InputEvent{InputEvent::Key{"KeyB", true}});
    EXPECT_EQ(std::get<ConsoleMessage::Input>(read->value).events, expected);
    EXPECT_FALSE(parse_console_message(bad));
    // The list is written in order and reads back equal.
    EXPECT_EQ(parse_console_message(serialize_console_message(*read)).value(), *read);
    // An empty list is written as [] and not left out.
    EXPECT_EQ(serialize_console_message(ConsoleMessage{ConsoleMessage::Input{"pc", {}}}),
              R"({"type":"input","device":"pc","events":[]})");
}

}  // namespace
}  // namespace kiv::protocol
