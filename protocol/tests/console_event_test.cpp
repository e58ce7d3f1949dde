// Console events and the views they carry: one golden line per event kind,
// the reader's defaults, the two sign-in shapes and the device view's rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/protocol/console_event.hpp"

namespace kiv::protocol {
namespace {

using CE = ConsoleEvent;

// Runs fixed JSON texts through the event reader and writer and compares the results exactly. The
// golden table goes both ways, the defaults table only from text to event, and the device view
// tests call read_json and write_json with no event around the view. This filled view and the text
// constant after it describe one and the same value. The snapshot, device and non-finite cases
// share the pair, so a change to one needs the matching change in the other.
DeviceView sample_view() {
    DeviceView v;
    v.id = "pc-07";
    v.hostname = "lab-pc-07";
    v.name = "Front left";
    v.os = "Ubuntu 24.04";
    v.agent_version = "0.1.10";
    v.presence = Presence::online;
    v.user = "student";
    v.app = "Firefox";
    v.locked = false;
    v.hand = HandRaise{"help", 1000};
    // 12.5 has an exact binary form, so it prints as 12.5 with no rounding digits. The non-finite
    // test also searches the text for exactly these four characters.
    v.cpu_percent = 12.5f;
    v.mem_used_mb = 2048;
    v.mem_total_mb = 8192;
    v.student_app = true;
    // Too large for 32 bits, so the round trip also shows that the time keeps its full width.
    v.last_seen = 1700000000000;
    // The empty serial sits inside a filled Hardware, which covers a null one level down as well
    // as at the top of the view.
    v.hardware = Hardware{"Dell", "OptiPlex", std::nullopt};
    v.power = PowerPending{PowerAction::restart, 1700000060000};
    v.internet_off = true;
    v.blocked = {"youtube.com"};
    v.can_control = true;
    v.controlled_by = "Dara";
    v.user_admin = false;
    return v;
}

// The writer's output is compared as a plain string, so member order, the lack of spaces and the
// written nulls all count. Adjacent raw strings join at compile time; the line breaks between the
// pieces are not part of the text.
const char* const sample_view_text =
    R"({"id":"pc-07","hostname":"lab-pc-07","name":"Front left","os":"Ubuntu 24.04","agent_version":"0.1.10",)"
    R"("presence":"online","user":"student","app":"Firefox","locked":false,"hand":{"note":"help","since":1000},)"
    R"("cpu_percent":12.5,"mem_used_mb":2048,"mem_total_mb":8192,"student_app":true,"last_seen":1700000000000,)"
    R"("hardware":{"maker":"Dell","model":"OptiPlex","serial":null},"power":{"op":"restart","at":1700000060000},)"
    R"("internet_off":true,"blocked":["youtube.com"],"can_control":true,"controlled_by":"Dara","user_admin":false})";

// Holds writer and reader to the same line for each kind. The text is written by hand instead of
// taken from the writer, so a mistake made alike in both directions still shows up.
TEST(ConsoleEvent, GoldenLinePerKind) {
    // Sets only the four texts and leaves the rest to the struct's own defaults, so the expected
    // text pins those defaults too: presence offline, numbers zero, flags false, optionals empty.
    DeviceView bare;
    bare.id = "b";
    bare.hostname = "h";
    bare.os = "o";
    bare.agent_version = "1";
    // Empty optionals appear as null and an empty list as [], not as missing members. The zero
    // load is written 0.0 because it is a floating-point value, while the memory sizes are written
    // as plain 0.
    const std::string bare_text =
        R"({"id":"b","hostname":"h","name":null,"os":"o","agent_version":"1","presence":"offline","user":null,)"
        R"("app":null,"locked":false,"hand":null,"cpu_percent":0.0,"mem_used_mb":0,"mem_total_mb":0,)"
        R"("student_app":false,"last_seen":0,"hardware":null,"power":null,"internet_off":false,"blocked":[],)"
        R"("can_control":false,"controlled_by":null,"user_admin":false})";
    // The text has two uses: it is the output expected from the writer and the input given to the
    // reader.
    struct Case {
        ConsoleEvent event;
        std::string text;
    };
    // In each entry the outer braces build the Case and the next pair builds the ConsoleEvent
    // around one variant alternative. Kinds with optional parts appear both empty and filled, as
    // with Update and Class. The audit entry needs the R"j( delimiter because its actor, "Dara
    // (admin)", contains a closing bracket followed by a quote, which would end a plain raw string
    // early. The token is 64 letters spliced between two raw strings, since repeated text cannot
    // be computed inside one.
    const std::vector<Case> cases{
        {{CE::Welcome{1, "Lab 1", true, "0123 4567 89ab cdef 0123 4567 89ab cdef", "0.1.10"}},
         R"({"type":"welcome","protocol":1,"lab_name":"Lab 1","needs_setup":true,)"
         R"("lab_fingerprint":"0123 4567 89ab cdef 0123 4567 89ab cdef","version":"0.1.10"})"},
        {{CE::Auth{"r1", AuthResult{false, "Name or PIN is not right.", std::nullopt, std::nullopt}}},
         R"({"type":"auth","request_id":"r1","result":{"ok":false,"error":"Name or PIN is not right.","user":null,"token":null}})"},
        {{CE::Auth{"r2", AuthResult{true, std::nullopt, UserView{"Dara", Role::admin}, std::string(64, 'a')}}},
         R"({"type":"auth","request_id":"r2","result":{"ok":true,"error":null,"user":{"name":"Dara","role":"admin"},"token":")" +
             std::string(64, 'a') + R"("}})"},
        {{CE::SignedOut{std::string(signed_out_reason)}},
         R"({"type":"signed_out","reason":"Your session ended. Log in again."})"},
        {{CE::Done{"r3", true, std::nullopt}}, R"({"type":"done","request_id":"r3","ok":true,"error":null})"},
        {{CE::Done{"r4", false, "Only lab admins can do this."}},
         R"({"type":"done","request_id":"r4","ok":false,"error":"Only lab admins can do this."})"},
        {{CE::Pairing{PairingView{}}},
         R"({"type":"pairing","pairing":{"code":null,"expires_at":null,"failures":0,"waiting":[]}})"},
        {{CE::Pairing{PairingView{"012345", 1600000, 2,
                                  {PairingRequestView{"6f1c2d3e-0000-4000-8000-000000000001", "pc", "Linux",
                                                      "aa:bb:cc:dd:ee:ff", Hardware{"HP", "Elite", "S1"}, 1000}}}}},
         R"({"type":"pairing","pairing":{"code":"012345","expires_at":1600000,"failures":2,"waiting":[)"
         R"({"id":"6f1c2d3e-0000-4000-8000-000000000001","hostname":"pc","os":"Linux","mac":"aa:bb:cc:dd:ee:ff",)"
         R"("hardware":{"maker":"HP","model":"Elite","serial":"S1"},"asked_at":1000}]}})"},
        {{CE::Users{{AccountView{"Dara", Role::admin, 5, 6}, AccountView{"Sok", Role::teacher, 7, std::nullopt}}}},
         R"({"type":"users","users":[{"name":"Dara","role":"admin","created":5,"last_login":6},)"
         R"({"name":"Sok","role":"teacher","created":7,"last_login":null}]})"},
        {{CE::Lab{"Lab \"A\""}}, R"({"type":"lab","name":"Lab \"A\""})"},
        {{CE::Room{protocol::Room{4, 6, {Placement{"pc1", Seat{0, 1}}}}}},
         R"({"type":"room","room":{"rows":4,"cols":6,"seats":[{"device_id":"pc1","seat":{"row":0,"col":1}}]}})"},
        {{CE::Update{std::nullopt, std::nullopt, std::nullopt}},
         R"({"type":"update","request_id":null,"offer":null,"folder":null})"},
        {{CE::Update{"r5", UpdateOffer{"0.2.0", 1234, true}, "/var/lib/kiv/updates"}},
         R"({"type":"update","request_id":"r5","offer":{"version":"0.2.0","size":1234,"talvek":true},)"
         R"("folder":"/var/lib/kiv/updates"})"},
        {{CE::Usage{UsageView{true, false, std::nullopt, std::nullopt}}},
         R"({"type":"usage","usage":{"on":true,"sends":false,"last_sent":null,"last_error":null}})"},
        {{CE::UsagePreview{"r6", "{\n  \"a\": 1\n}"}},
         R"({"type":"usage_preview","request_id":"r6","report":"{\n  \"a\": 1\n}"})"},
        {{CE::Snapshot{{sample_view(), bare}}},
         std::string(R"({"type":"snapshot","devices":[)") + sample_view_text + "," + bare_text + "]}"},
        {{CE::Device{sample_view()}}, std::string(R"({"type":"device","device":)") + sample_view_text + "}"},
        {{CE::CommandResult{protocol::CommandResult{"r7", "open_url", 0, 0, {{"*", "website address is not valid"}}}}},
         R"({"type":"command_result","result":{"request_id":"r7","action":"open_url","sent":0,"ok":0,)"
         R"("failed":[{"device_id":"*","error":"website address is not valid"}]}})"},
        {{CE::CommandResult{protocol::CommandResult{"r8", "lock", 2, 2, {}}}},
         R"({"type":"command_result","result":{"request_id":"r8","action":"lock","sent":2,"ok":2,"failed":[]}})"},
        {{CE::Presenting{std::nullopt}}, R"({"type":"presenting","presenting":null})"},
        {{CE::Presenting{PresentationView{"Dara", PresentMode::window, {}, 99}}},
         R"({"type":"presenting","presenting":{"by":"Dara","mode":"window","targets":[],"since":99}})"},
        {{CE::Audit{"r9", {AuditEntry{3, 4, "Dara (admin)", "unpair", "pc1", 0, 0, std::nullopt}}, 1}},
         R"j({"type":"audit","request_id":"r9","entries":[{"id":3,"at":4,"actor":"Dara (admin)","action":"unpair",)j"
         R"j("targets":"pc1","sent":0,"ok":0,"detail":null}],"total":1})j"},
        {{CE::Share{ShareView{"00112233445566778899aabbccddeeff", "Dara", 10, {{"a.txt", 3}},
                              {{"pc1", FileStatus::failed, "disk full"}, {"pc2", FileStatus::delivered, std::nullopt}},
                              true, true}}},
         R"({"type":"share","share":{"id":"00112233445566778899aabbccddeeff","by":"Dara","at":10,)"
         R"("files":[{"name":"a.txt","size":3}],"targets":[{"device_id":"pc1","status":"failed","error":"disk full"},)"
         R"({"device_id":"pc2","status":"delivered","error":null}],"uploaded":true,"done":true}})"},
        {{CE::Class{std::nullopt}}, R"({"type":"class","class":null})"},
        {{CE::Class{ClassView{"Maths", "Dara", 77}}},
         R"({"type":"class","class":{"name":"Maths","by":"Dara","since":77}})"},
        {{CE::Error{std::string(log_in_first)}}, R"({"type":"error","message":"Log in first."})"},
        {{CE::Error{console_protocol_mismatch(2)}},
         R"({"type":"error","message":"console speaks protocol 2; this hub speaks 1"})"},
    };
    // One flag per variant alternative, sized from the type itself. An event kind added to the
    // variant makes this longer, so the final loop fails until the table has a case for it.
    std::vector<bool> seen(std::variant_size_v<ConsoleEvent::Variant>);
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_console_event(c.event), c.text);
        // Reads the golden text and not the writer's output, so a writer failure just above does
        // not disturb the reader's check.
        const auto read = parse_console_event(c.text);
        // Must be an ASSERT: the next lines dereference the result, which holds no event after a
        // failed read. It leaves the whole test, so later cases and the coverage check do not run.
        // The streamed error is evaluated only on failure, when there is an error to ask for.
        ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
        EXPECT_EQ(*read, c.event) << c.text;
        // Uses the index of the event that was read, not of the expected one, so a kind counts as
        // covered only when the reader produced it.
        seen[read->value.index()] = true;
    }
    // The number in the message is the position of the missing kind in the variant's list of
    // alternatives.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for event " << i;
}

// Tests the reader alone, on texts the writer would not produce. A missing member and a null one
// are different things here: a welcome without version reads as an empty text, but "version":null
// fails, and audit's total behaves the same way with 0 as its default. Members held as optionals,
// such as those of update, simply stay empty when missing.
TEST(ConsoleEvent, ReaderDefaultsAndFailures) {
    // An expected event stands for a read that must succeed with exactly that value, so one table
    // holds both outcomes.
    struct Case {
        std::string text;
        std::optional<ConsoleEvent> event;  // none: fails
    };
    // Integers must be in range and written as integers: protocol 65536 and -1 fail, as do created
    // 1.0 and size 1e6, though both are whole numbers. A repeated member fails even when both
    // values are equal, while an unknown one is skipped. The type member may come last. Role,
    // status and mode names are case-sensitive, and one bad list element fails the whole event, as
    // in the users case whose second role is "Teacher".
    const std::vector<Case> cases{
        {R"({"type":"welcome","protocol":1,"lab_name":"L","needs_setup":false,"lab_fingerprint":"f"})",
         ConsoleEvent{CE::Welcome{1, "L", false, "f", ""}}},
        {R"({"type":"welcome","protocol":1,"lab_name":"L","needs_setup":false,"lab_fingerprint":"f","version":null})",
         std::nullopt},
        {R"({"type":"welcome","lab_name":"L","needs_setup":false,"lab_fingerprint":"f"})", std::nullopt},
        {R"({"type":"welcome","protocol":65536,"lab_name":"L","needs_setup":false,"lab_fingerprint":"f"})",
         std::nullopt},
        {R"({"type":"welcome","protocol":-1,"lab_name":"L","needs_setup":false,"lab_fingerprint":"f"})",
         std::nullopt},
        {R"({"type":"audit","request_id":"r","entries":[]})", ConsoleEvent{CE::Audit{"r", {}, 0}}},
        {R"({"type":"audit","request_id":"r","entries":[],"total":null})", std::nullopt},
        {R"({"type":"audit","request_id":"r"})", std::nullopt},
        {R"({"type":"audit","entries":[]})", std::nullopt},
        {R"({"type":"done","request_id":"r","ok":true})", ConsoleEvent{CE::Done{"r", true, std::nullopt}}},
        {R"({"type":"done","request_id":"r"})", std::nullopt},
        {R"({"type":"update"})", ConsoleEvent{CE::Update{}}},
        {R"({"type":"presenting"})", ConsoleEvent{CE::Presenting{}}},
        {R"({"type":"class"})", ConsoleEvent{CE::Class{}}},
        {R"({"message":"Log in first.","type":"error"})", ConsoleEvent{CE::Error{"Log in first."}}},
        {R"({"type":"error","message":"x","unknown":{"a":[]}})", ConsoleEvent{CE::Error{"x"}}},
        {R"({"type":"error","message":"x","message":"x"})", std::nullopt},
        {R"({"type":"error","type":"error","message":"x"})", std::nullopt},
        {R"({"type":"errors","message":"x"})", std::nullopt},
        {R"({"type":["error"],"message":"x"})", std::nullopt},
        // Sign-in results.
        {R"({"type":"auth","request_id":"r","result":{"ok":false}})",
         ConsoleEvent{CE::Auth{"r", AuthResult{false, std::nullopt, std::nullopt, std::nullopt}}}},
        {R"({"type":"auth","request_id":"r","result":{"error":"x"}})", std::nullopt},
        {R"({"type":"auth","request_id":"r","result":{"ok":true,"user":{"name":"n","role":"Teacher"}}})",
         std::nullopt},
        {R"({"type":"users","users":[{"name":"n","role":"teacher","created":1},{"name":"m","role":"Teacher","created":1}]})",
         std::nullopt},
        {R"({"type":"users","users":[{"name":"n","role":"teacher","created":1}]})",
         ConsoleEvent{CE::Users{{AccountView{"n", Role::teacher, 1, std::nullopt}}}}},
        {R"({"type":"users","users":[{"name":"n","role":"teacher"}]})", std::nullopt},
        {R"({"type":"users","users":[{"name":"n","role":"teacher","created":-1}]})", std::nullopt},
        {R"({"type":"users","users":[{"name":"n","role":"teacher","created":1.0}]})", std::nullopt},
        {R"({"type":"update","offer":{"version":"1","size":2}})", std::nullopt},
        {R"({"type":"update","offer":{"version":"1","size":1e6,"talvek":true}})", std::nullopt},
        {R"({"type":"usage","usage":{"on":true,"sends":false}})",
         ConsoleEvent{CE::Usage{UsageView{true, false, std::nullopt, std::nullopt}}}},
        {R"({"type":"usage","usage":{"on":true}})", std::nullopt},
        // Activity views.
        {R"({"type":"audit","request_id":"r","entries":[{"id":1,"at":2,"actor":"a","action":"b","targets":"c","sent":0,"ok":0}]})",
         ConsoleEvent{CE::Audit{"r", {AuditEntry{1, 2, "a", "b", "c", 0, 0, std::nullopt}}, 0}}},
        {R"({"type":"audit","request_id":"r","entries":[{"id":1,"at":2,"actor":"a","action":"b","sent":0,"ok":0}]})",
         std::nullopt},
        {R"({"type":"share","share":{"id":"i","by":"b","at":1,"files":[{"name":"f","size":0}],"targets":[{"device_id":"*","status":"waiting"}],"uploaded":false,"done":false}})",
         ConsoleEvent{CE::Share{ShareView{"i", "b", 1, {{"f", 0}}, {{"*", FileStatus::waiting, std::nullopt}}, false, false}}}},
        {R"({"type":"share","share":{"id":"i","by":"b","at":1,"files":[],"targets":[{"device_id":"d"}],"uploaded":false,"done":false}})",
         std::nullopt},
        {R"({"type":"share","share":{"id":"i","by":"b","at":1,"files":[],"targets":[{"device_id":"d","status":"Waiting"}],"uploaded":false,"done":false}})",
         std::nullopt},
        {R"({"type":"share","share":{"id":"i","by":"b","at":1,"files":[{"size":1}],"targets":[],"uploaded":false,"done":false}})",
         std::nullopt},
        {R"({"type":"presenting","presenting":{"by":"b","mode":"Window","targets":[],"since":1}})", std::nullopt},
        {R"({"type":"pairing","pairing":{"failures":0,"waiting":[{"id":"i","hostname":"h","os":"o","asked_at":5}]}})",
         ConsoleEvent{CE::Pairing{PairingView{std::nullopt, std::nullopt, 0,
                                              {PairingRequestView{"i", "h", "o", std::nullopt, std::nullopt, 5}}}}}},
        {R"({"type":"pairing","pairing":{"failures":0,"waiting":[{"id":"i","hostname":"h","os":"o"}]}})", std::nullopt},
        {R"({"type":"pairing","pairing":{"waiting":[]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parse_console_event(c.text);
        // Tests whether the table expects an event at all; the expected value may be dereferenced
        // only inside this branch.
        if (c.event) {
            // Stops before the comparison, which would otherwise dereference a failed read.
            ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
            EXPECT_EQ(*read, *c.event) << c.text;
        } else {
            // Checks only that reading fails, not why. A failing text therefore proves its rule
            // only while everything else in it is readable, so keep new ones wrong in a single
            // way.
            EXPECT_FALSE(read) << c.text;
        }
    }
}

// The eleven members a view cannot be read without. There are no outer braces and no trailing
// comma, so a case can add members by starting with a comma. The load is given as the integer 1,
// which also reads as a floating-point value.
const std::string required_view_members =
    R"("id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,)"
    R"("cpu_percent":1,"mem_used_mb":1,"mem_total_mb":2,"student_app":false,"last_seen":3)";

// Reads views directly, so a failure here comes from the view's own rules and not from an event's.
// Most cases append to the required members; those that must change or drop one of them supply the
// full list instead.
TEST(DeviceViewRules, DefaultsNullsAndRanges) {
    struct Case {
        std::string name;
        std::string members;  // after the required ones, or replacing them when it starts with '!'
        // Only success or failure is recorded; the values filled in by default are checked after
        // the loop.
        bool reads;
    };
    // Three kinds of member show up. internet_off, blocked, can_control and user_admin may be
    // missing but not null. Optionals such as name or hand may be either, though a hand that is
    // present needs its since. cpu_percent must be present, yet may be null. mem_total_mb is an
    // unsigned 32-bit range: 4294967295 reads, while one more, -1 and 1.5 all fail. "id twice"
    // works because the required members already contain an id.
    const std::vector<Case> cases{
        {"required only", "", true},
        {"internet_off null", R"(,"internet_off":null)", false},
        {"blocked null", R"(,"blocked":null)", false},
        {"can_control null", R"(,"can_control":null)", false},
        {"user_admin null", R"(,"user_admin":null)", false},
        {"optional nulls", R"(,"name":null,"user":null,"app":null,"hand":null,"hardware":null,"power":null,"controlled_by":null)", true},
        {"hand note null", R"(,"hand":{"note":null,"since":5})", true},
        {"hand without since", R"(,"hand":{"note":"x"})", false},
        {"power without at", R"(,"power":{"op":"restart"})", false},
        {"power op in capitals", R"(,"power":{"op":"Restart","at":1})", false},
        {"blocked not texts", R"(,"blocked":[1])", false},
        {"unknown member skipped", R"(,"extra":{"x":[1,2,3]})", true},
        {"id twice", R"(,"id":"b")", false},
        {"mem_total_mb 4294967295", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":4294967295,"student_app":false,"last_seen":3)", true},
        {"mem_total_mb 4294967296", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":4294967296,"student_app":false,"last_seen":3)", false},
        {"mem_total_mb -1", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":-1,"student_app":false,"last_seen":3)", false},
        {"mem_total_mb 1.5", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":1.5,"student_app":false,"last_seen":3)", false},
        {"without student_app", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":2,"last_seen":3)", false},
        {"presence in capitals", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"Online","locked":false,"cpu_percent":1,"mem_used_mb":1,"mem_total_mb":2,"student_app":false,"last_seen":3)", false},
        {"without cpu_percent", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"mem_used_mb":1,"mem_total_mb":2,"student_app":false,"last_seen":3)", false},
        {"cpu_percent null", R"(!"id":"a","hostname":"h","os":"o","agent_version":"1","presence":"online","locked":false,"cpu_percent":null,"mem_used_mb":1,"mem_total_mb":2,"student_app":false,"last_seen":3)", true},
    };
    for (const auto& c : cases) {
        // The "!" is only a mark for this test and is cut off before the text is built. For
        // "blocked null" the result is the required members followed by ,"blocked":null inside one
        // pair of braces; for "required only" nothing is added.
        const std::string text = c.members.starts_with("!") ? "{" + c.members.substr(1) + "}"
                                                            : "{" + required_view_members + c.members + "}";
        const auto read = read_json<DeviceView>(text);
        // An EXPECT is enough because the value is not touched, so the other cases still run. The
        // inner brackets keep the conditional from binding to the stream operators, and the error
        // is asked for only when the read failed.
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().full_text());
    }

    // Reads the same text as the "required only" case again, this time to look at what the missing
    // members became.
    const auto minimal = read_json<DeviceView>("{" + required_view_members + "}");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->internet_off);
    EXPECT_TRUE(minimal->blocked.empty());
    EXPECT_FALSE(minimal->can_control);
    EXPECT_FALSE(minimal->user_admin);
    // An optional counts as true when it holds a value, so a single filled one fails the line
    // without telling which it was.
    EXPECT_FALSE(minimal->hand || minimal->name || minimal->power || minimal->hardware);
}

// Follows a load value that JSON cannot express: it comes in as infinity, goes out as null and
// comes back as NaN. The value changes on the way, so this round trip is checked step by step. The
// second half checks an ordinary view with some optionals emptied.
TEST(DeviceViewRules, NonFiniteLoadIsWrittenNullAndReadAsNaN) {
    auto view = sample_view();
    // Swaps the four characters 12.5 for 1e39. The position found in one temporary copy is valid
    // in the other because both hold the same text. 1e39 is a valid JSON number but lies above the
    // largest float, about 3.4e38, so it becomes infinity instead of failing the read.
    const auto beyond = read_json<DeviceView>(std::string(sample_view_text).replace(
        std::string(sample_view_text).find("12.5"), 4, "1e39"));
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(std::isinf(beyond->cpu_percent));
    const std::string written = write_json(*beyond);
    // The search includes the key and the comma, because the text has another null in it, the
    // hardware's serial, that would match a shorter pattern.
    EXPECT_NE(written.find(R"("cpu_percent":null,)"), std::string::npos);
    const auto again = read_json<DeviceView>(written);
    ASSERT_TRUE(again);
    // NaN is not equal even to itself, so comparing whole views would fail here; only this member
    // is tested.
    EXPECT_TRUE(std::isnan(again->cpu_percent));
    // A written view always carries all 22 members.
    view.name.reset();
    // Emptied after sample_view filled it, so its key must still be written, now with null as its
    // value.
    view.hand.reset();
    const std::string text = write_json(view);
    std::size_t members = 0;
    // Each key is searched with its opening quote and colon, so "name": does not match inside
    // "hostname": and "user": does not match "user_admin":. A member added to the view must be
    // added to this list by hand, since the loop cannot notice a key it does not look for.
    for (const char* key : {"\"id\":", "\"hostname\":", "\"name\":", "\"os\":", "\"agent_version\":", "\"presence\":",
                            "\"user\":", "\"app\":", "\"locked\":", "\"hand\":", "\"cpu_percent\":", "\"mem_used_mb\":",
                            "\"mem_total_mb\":", "\"student_app\":", "\"last_seen\":", "\"hardware\":", "\"power\":",
                            "\"internet_off\":", "\"blocked\":", "\"can_control\":", "\"controlled_by\":",
                            "\"user_admin\":"})
        members += text.find(key) != std::string::npos;
    // Each key found adds one, because true converts to 1, so a total below 22 means at least one
    // member was left out.
    EXPECT_EQ(members, 22u);
    // The emptied optionals must come back empty and the other members unchanged.
    EXPECT_EQ(read_json<DeviceView>(text).value(), view);
}

}  // namespace
}  // namespace kiv::protocol
