// Console requests: every tag reads from the front end's form, the failures
// of the requests' own rules, and the writer's exact lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/protocol/console_message.hpp"

namespace kiv::protocol {
namespace {

using CM = ConsoleMessage;

// Feeds console requests to the parser as JSON text and compares the messages that come out, then
// checks the serializer against fixed lines. This pair goes one way only, from text to message,
// because the front end's form may leave members out or carry extra ones, so writing the message
// again need not give the same text. The failing requests are a plain list with no expected value.
// The writer's table has its own case type and is checked in both directions.
struct GoodCase {
    std::string text;
    ConsoleMessage message;
};

// Covers the whole message variant through the reader alone, with members left out, set to null or
// added where the reader allows it.
TEST(ConsoleMessage, EveryTagReads) {
    // The largest unsigned 64-bit value, kept as text so that it can be spliced into the JSON. It
    // shows that a file size is read as an integer: a double would round it up to
    // 18446744073709551616, which no longer fits.
    const std::string max_u64 = "18446744073709551615";
    // Several entries mark what the reader leaves to its caller: a hello with protocol 2, an empty
    // pairing_id, a name of three spaces and a room with 0 rows all read unchanged. Logout's
    // request_id is accepted but dropped, since the message has no place for it. In audit a
    // missing offset becomes 0, and a null who equals a missing one. Unknown members are skipped,
    // even inside a file entry, where "type" is ignored.
    const std::vector<GoodCase> cases{
        {R"({"type":"hello","protocol":1})", {CM::Hello{1}}},
        {R"({"type":"hello","protocol":2})", {CM::Hello{2}}},
        {R"({"type":"command","request_id":"r","targets":[],"action":{"kind":"unlock"}})",
         {CM::Command{"r", {}, Action{Action::Unlock{}}}}},
        {R"({"type":"command","request_id":"r","targets":["a","b"],"action":{"kind":"lock","message":"Eyes up","blank":true}})",
         {CM::Command{"r", {"a", "b"}, Action{Action::Lock{"Eyes up", true}}}}},
        {R"({"type":"wake","request_id":"r","targets":[]})", {CM::Wake{"r", {}}}},
        {R"({"type":"audit","request_id":"r","limit":5000})", {CM::Audit{"r", 5000, 0, std::nullopt, std::nullopt}}},
        {R"({"type":"audit","request_id":"r","limit":10,"offset":20,"who":null,"action":"unpair"})",
         {CM::Audit{"r", 10, 20, std::nullopt, "unpair"}}},
        {R"({"type":"setup","request_id":"r","name":"Dara","pin":"123456","lab_name":"Lab 1"})",
         {CM::Setup{"r", "Dara", "123456", "Lab 1"}}},
        {R"({"type":"login","request_id":"r","name":"Dara","pin":"123456"})", {CM::Login{"r", "Dara", "123456"}}},
        {R"({"type":"resume","request_id":"r","token":"abc"})", {CM::Resume{"r", "abc"}}},
        {R"({"type":"logout","request_id":"r"})", {CM::Logout{}}},
        {R"({"type":"change_pin","request_id":"r","old_pin":"1","new_pin":"2"})", {CM::ChangePin{"r", "1", "2"}}},
        {R"({"type":"add_user","request_id":"r","name":"Sok","pin":"9","role":"teacher"})",
         {CM::AddUser{"r", "Sok", "9", Role::teacher}}},
        {R"({"type":"add_user","request_id":"r","name":"Sok","pin":"9","role":"admin"})",
         {CM::AddUser{"r", "Sok", "9", Role::admin}}},
        {R"({"type":"remove_user","request_id":"r","name":"Sok"})", {CM::RemoveUser{"r", "Sok"}}},
        {R"({"type":"reset_pin","request_id":"r","name":"Sok","pin":"7"})", {CM::ResetPin{"r", "Sok", "7"}}},
        {R"({"type":"rename_lab","request_id":"r","name":"Lab 2"})", {CM::RenameLab{"r", "Lab 2"}}},
        {R"({"type":"open_pairing","request_id":"r"})", {CM::OpenPairing{"r"}}},
        {R"({"type":"close_pairing","request_id":"r"})", {CM::ClosePairing{"r"}}},
        {R"({"type":"approve_pairing","request_id":"r","pairing_id":""})", {CM::ApprovePairing{"r", ""}}},
        {R"({"type":"reject_pairing","request_id":"r","pairing_id":"p"})", {CM::RejectPairing{"r", "p"}}},
        {R"({"type":"rename_pc","request_id":"r","device_id":"pc1","name":"   "})", {CM::RenamePc{"r", "pc1", "   "}}},
        {R"({"type":"unpair","request_id":"r","device_id":"pc1"})", {CM::Unpair{"r", "pc1"}}},
        {R"({"type":"watch","devices":[]})", {CM::Watch{}}},
        {R"({"type":"watch","devices":["pc1","pc2"]})", {CM::Watch{{"pc1", "pc2"}}}},
        {R"({"type":"live_view"})", {CM::LiveView{std::nullopt}}},
        {R"({"type":"live_view","device":"pc1"})", {CM::LiveView{"pc1"}}},
        {R"({"type":"set_room","request_id":"r","rows":0,"cols":255})", {CM::SetRoom{"r", 0, 255}}},
        {R"({"type":"set_seat","request_id":"r","device_id":"pc1","seat":{"row":0,"col":0}})",
         {CM::SetSeat{"r", "pc1", Seat{0, 0}}}},
        {R"({"type":"set_seat","request_id":"r","device_id":"pc1"})", {CM::SetSeat{"r", "pc1", std::nullopt}}},
        {R"({"type":"check_update","request_id":"r","extra":1})", {CM::CheckUpdate{"r"}}},
        {R"({"type":"update_pcs","request_id":"r","targets":[]})", {CM::UpdatePcs{"r", {}}}},
        {R"({"type":"set_usage_reports","request_id":"r","on":false})", {CM::SetUsageReports{"r", false}}},
        {R"({"type":"preview_usage_report","request_id":"r","x":[]})", {CM::PreviewUsageReport{"r"}}},
        {R"({"type":"present","request_id":"r","targets":[],"mode":"window"})",
         {CM::Present{"r", {}, PresentMode::window}}},
        {R"({"type":"stop_presenting","request_id":""})", {CM::StopPresenting{""}}},
        {R"({"type":"share_files","request_id":"r","share_id":"00112233445566778899aabbccddeeff","targets":[],)"
         R"("files":[{"name":"a.txt","size":)" + max_u64 + R"(,"type":"x"}]})",
         {CM::ShareFiles{"r", "00112233445566778899aabbccddeeff", {}, {FileOffer{"a.txt", 18446744073709551615ull}}}}},
        {R"({"type":"start_class","request_id":"r","name":"Maths"})", {CM::StartClass{"r", "Maths"}}},
        {R"({"type":"end_class","request_id":"r"})", {CM::EndClass{"r"}}},
        {R"({"type":"control","request_id":"r"})", {CM::Control{"r", std::nullopt}}},
        {R"({"type":"control","request_id":"r","device":"pc1"})", {CM::Control{"r", "pc1"}}},
        {R"({"type":"input","device":"pc1","events":[]})", {CM::Input{"pc1", {}}}},
        {R"({"type":"input","device":"pc1","events":[{"kind":"move","x":1,"y":2}]})",
         {CM::Input{"pc1", {InputEvent{InputEvent::Move{1, 2}}}}}},
    };
    // Sized from the variant, so a new request type fails the last loop until an entry here reads
    // as that type.
    std::vector<bool> seen(std::variant_size_v<ConsoleMessage::Variant>);
    for (const auto& c : cases) {
        const auto read = parse_console_message(c.text);
        // Ends the test at the first text that does not read, because the lines below need the
        // message; the error text says what the reader objected to.
        ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
        EXPECT_EQ(*read, c.message) << c.text;
        // Marks the type the reader chose, so a text taken for the wrong request does not count as
        // cover for the intended one.
        seen[read->value.index()] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for variant " << i;
}

// The counterpart of the table above: many of these texts are a reading request with one member
// removed, mistyped or out of range.
TEST(ConsoleMessage, RequestsThatFailToRead) {
    // Range cases go past the limit of the field: limit 4294967296 is one more than 32 bits hold,
    // and rows 256 fails where cols 255 reads above. Nothing is converted, so a pin given as a
    // number fails, and so does "on" given as 1 or "true". Limit has no default, unlike offset,
    // which may be missing but not negative. In the input case the first move is fine and the
    // second has x -1, which fails the whole request.
    const std::vector<std::string> cases{
        R"({"type":"hello"})",
        R"({"type":"hello","protocol":70000})",
        R"({"type":"add_user","request_id":"r","name":"n","pin":"1"})",
        R"({"type":"add_user","request_id":"r","name":"n","pin":"1","role":"Teacher"})",
        R"({"type":"add_user","request_id":"r","name":"n","pin":"1","role":"Admin"})",
        R"({"type":"login","request_id":"r","name":"n","pin":123456})",
        R"({"type":"approve_pairing","request_id":"r"})",
        R"({"type":"watch"})",
        R"({"type":"input","device":"pc1"})",
        R"({"type":"present","request_id":"r","targets":[],"mode":"Window"})",
        R"({"type":"present","request_id":"r","targets":[]})",
        R"({"type":"share_files","request_id":"r","share_id":"s","targets":[],"files":[{"name":"a","size":-1}]})",
        R"({"type":"share_files","request_id":"r","share_id":"s","targets":[],"files":[{"name":"a","size":1.5}]})",
        R"({"type":"share_files","request_id":"r","share_id":"s","targets":[],"files":[{"size":1}]})",
        R"({"type":"command","request_id":"r","targets":[],"action":"lock"})",
        R"({"type":"command","request_id":"r","targets":[],"action":{"kind":"Lock"}})",
        R"({"type":"command","request_id":"r","targets":[]})",
        R"({"type":"command","targets":[],"action":{"kind":"unlock"}})",
        R"({"type":"control","request_id":null})",
        R"({"type":"audit","request_id":"r"})",
        R"({"type":"audit","request_id":"r","limit":-1})",
        R"({"type":"audit","request_id":"r","limit":1.5})",
        R"({"type":"audit","request_id":"r","limit":4294967296})",
        R"({"type":"audit","request_id":"r","limit":null})",
        R"({"type":"audit","request_id":"r","limit":1,"offset":-3})",
        R"({"type":"set_room","request_id":"r","rows":256,"cols":1})",
        R"({"type":"set_room","request_id":"r","rows":-1,"cols":1})",
        R"({"type":"set_room","request_id":"r","rows":1})",
        R"({"type":"set_seat","request_id":"r","seat":null})",
        R"({"type":"set_seat","request_id":"r","device_id":"d","seat":{"row":1}})",
        R"({"type":"update_pcs","request_id":"r"})",
        R"({"type":"update_pcs","request_id":"r","targets":[1]})",
        R"({"type":"set_usage_reports","request_id":"r"})",
        R"({"type":"set_usage_reports","request_id":"r","on":1})",
        R"({"type":"set_usage_reports","request_id":"r","on":"true"})",
        R"({"type":"input","device":"pc1","events":[{"kind":"move","x":1,"y":2},{"kind":"move","x":-1,"y":2}]})",
        R"({"type":"rename_pc","request_id":"r","device_id":"d","name":null})",
    };
    // No error kind is compared, so each text has to be readable apart from the one thing it
    // tests. A failed expectation prints the text and the loop goes on.
    for (const auto& text : cases) EXPECT_FALSE(parse_console_message(text)) << text;
}

// Fixes the exact text of selected requests, chosen for how empty and optional members are
// written; it does not go through every type.
TEST(ConsoleMessage, WriterGoldens) {
    // The message comes first here, the reverse of GoodCase, because it is the input and the text
    // is the expected result.
    struct Case {
        ConsoleMessage message;
        std::string text;
    };
    // Empty optionals are written in two ways. Audit leaves out who and action when they are
    // empty, so "r2" ends after the offset and "r3" adds only who. The seat, the device of
    // live_view and control, and a lock's message are written as null instead. Audit's offset is
    // written even when it is 0, and logout is nothing but its type.
    const std::vector<Case> cases{
        {{CM::ChangePin{"r1", "1234", "5678"}},
         R"({"type":"change_pin","request_id":"r1","old_pin":"1234","new_pin":"5678"})"},
        {{CM::Logout{}}, R"({"type":"logout"})"},
        {{CM::Hello{1}}, R"({"type":"hello","protocol":1})"},
        {{CM::Audit{"r2", 50, 0, std::nullopt, std::nullopt}},
         R"({"type":"audit","request_id":"r2","limit":50,"offset":0})"},
        {{CM::Audit{"r3", 50, 100, "Dara", std::nullopt}},
         R"({"type":"audit","request_id":"r3","limit":50,"offset":100,"who":"Dara"})"},
        {{CM::Audit{"r4", 1, 2, "Dara", "unpair"}},
         R"({"type":"audit","request_id":"r4","limit":1,"offset":2,"who":"Dara","action":"unpair"})"},
        {{CM::SetSeat{"r5", "pc1", std::nullopt}}, R"({"type":"set_seat","request_id":"r5","device_id":"pc1","seat":null})"},
        {{CM::SetSeat{"r6", "pc1", Seat{2, 3}}},
         R"({"type":"set_seat","request_id":"r6","device_id":"pc1","seat":{"row":2,"col":3}})"},
        {{CM::ShareFiles{"r7", "00112233445566778899aabbccddeeff", {"pc1"}, {{"a.txt", 3}, {"b.pdf", 0}}}},
         R"({"type":"share_files","request_id":"r7","share_id":"00112233445566778899aabbccddeeff","targets":["pc1"],)"
         R"("files":[{"name":"a.txt","size":3},{"name":"b.pdf","size":0}]})"},
        {{CM::LiveView{std::nullopt}}, R"({"type":"live_view","device":null})"},
        {{CM::Control{"r8", std::nullopt}}, R"({"type":"control","request_id":"r8","device":null})"},
        {{CM::Command{"r9", {}, Action{Action::Lock{std::nullopt, true}}}},
         R"({"type":"command","request_id":"r9","targets":[],"action":{"kind":"lock","message":null,"blank":true}})"},
        {{CM::Present{"r10", {}, PresentMode::full_screen}},
         R"({"type":"present","request_id":"r10","targets":[],"mode":"full_screen"})"},
    };
    for (const auto& c : cases) {
        // Compares the whole string, so the order of the members is part of what is fixed.
        EXPECT_EQ(serialize_console_message(c.message), c.text);
        // Reads the expected text back, which shows that both ways of writing an empty optional,
        // left out or null, return to the same message.
        const auto read = parse_console_message(c.text);
        // Needed before the dereference below, since a failed read holds no message.
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(*read, c.message) << c.text;
    }
}

}  // namespace
}  // namespace kiv::protocol
