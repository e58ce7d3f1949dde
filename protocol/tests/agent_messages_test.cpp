// The PC connection's and the pairing connection's messages: what agents
// may send, what the hub writes, the feature-word rules and the hex fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/pairing.hpp"

namespace kiv::protocol {
namespace {

using AM = AgentMessage;
using HM = HubMessage;

// Holds only the required keys, so device_value has nullopt for its last two fields. The two must
// be changed together, since the hello cases read one and expect the other.
const std::string device_json = R"({"id":"pc-07_b.room2","hostname":"h","os":"Linux","agent_version":"1.0"})";
const DeviceInfo device_value{"pc-07_b.room2", "h", "Linux", "1.0", std::nullopt, std::nullopt};
// Has no braces of its own, so that a case can append further keys before closing the object. Its
// values are the ones set in minimal_state.
const std::string state_required = R"("locked":true,"cpu_percent":12,"mem_used_mb":1,"mem_total_mb":2)";

// Each text goes through parse_agent_message and must either give exactly the listed message or be
// refused. Among the refused texts are two objects in a row and a welcome, which is a hub message
// and so not one that an agent may send.
TEST(AgentMessage, ReadTable) {
    struct Case {
        std::string text;
        std::optional<AgentMessage> message;
    };
    // Only the four required fields are set. The rest keep the defaults of AgentState, so the
    // cases that use this value also check what absent keys turn into.
    AgentState minimal_state;
    minimal_state.locked = true;
    minimal_state.cpu_percent = 12.0f;
    minimal_state.mem_used_mb = 1;
    minimal_state.mem_total_mb = 2;
    // Starts from the minimal state, so that the two differ only in the optional fields set below.
    AgentState full_state = minimal_state;
    full_state.user = "student";
    full_state.app = "Firefox";
    full_state.student_app = true;
    full_state.power = PowerCountdown{PowerAction::shutdown, 60000};
    full_state.internet_off = true;
    full_state.blocked = {"a.com"};
    full_state.can_control = true;
    full_state.user_admin = true;

    // Absent and null are not the same for every key. Absent features give an empty list but null
    // features are refused; a null mac, hardware or note reads as missing, while a null
    // student_app or cpu_percent is refused. Hardware may lack its serial but not its model, and a
    // countdown needs its ms_left. Memory sizes must fit an unsigned 32-bit number: -1 is refused,
    // and so is 4294967296, one more than the largest. An unknown key such as "future" is skipped,
    // and the type may come after the body.
    const std::vector<Case> cases{
        {R"({"type":"hello","protocol":1,"device":)" + device_json + "}", AgentMessage{AM::Hello{1, device_value, {}}}},
        {R"({"type":"hello","protocol":1,"device":)" + device_json + R"(,"features":["web","files"]})",
         AgentMessage{AM::Hello{1, device_value, {"web", "files"}}}},
        {R"({"type":"hello","protocol":1,"device":)" + device_json + R"(,"features":null})", std::nullopt},
        {R"({"type":"hello","protocol":1,"device":{"id":"a","hostname":"h","os":"o","agent_version":"1","mac":null,"hardware":null}})",
         AgentMessage{AM::Hello{1, DeviceInfo{"a", "h", "o", "1", std::nullopt, std::nullopt}, {}}}},
        {R"({"type":"hello","protocol":1,"device":{"id":"a","hostname":"h","os":"o","agent_version":"1","hardware":{"maker":"m","model":"x"}}})",
         AgentMessage{AM::Hello{1, DeviceInfo{"a", "h", "o", "1", std::nullopt, Hardware{"m", "x", std::nullopt}}, {}}}},
        {R"({"type":"hello","protocol":1,"device":{"id":"a","hostname":"h","os":"o","agent_version":"1","hardware":{"maker":"m"}}})",
         std::nullopt},
        {R"({"type":"hello","protocol":1,"device":{"id":"a","hostname":"h","os":"o"}})", std::nullopt},
        {R"({"type":"hello","device":)" + device_json + "}", std::nullopt},
        {R"({"type":"state","state":{)" + state_required + "}}", AgentMessage{AM::State{minimal_state}}},
        {R"({"state":{)" + state_required + R"(},"type":"state"})", AgentMessage{AM::State{minimal_state}}},
        {R"({"type":"state","state":{)" + state_required +
             R"(,"user":"student","app":"Firefox","student_app":true,"power":{"op":"shutdown","ms_left":60000},)"
             R"("internet_off":true,"blocked":["a.com"],"can_control":true,"user_admin":true,"future":1}})",
         AgentMessage{AM::State{full_state}}},
        {R"({"type":"state","state":{"locked":true,"cpu_percent":12,"mem_used_mb":1}})", std::nullopt},
        {R"({"type":"state","state":{"locked":true,"cpu_percent":12,"mem_used_mb":-1,"mem_total_mb":2}})", std::nullopt},
        {R"({"type":"state","state":{"locked":true,"cpu_percent":12,"mem_used_mb":4294967296,"mem_total_mb":2}})",
         std::nullopt},
        {R"({"type":"state","state":{"locked":true,"cpu_percent":null,"mem_used_mb":1,"mem_total_mb":2}})", std::nullopt},
        {R"({"type":"state","state":{)" + state_required + R"(,"student_app":null}})", std::nullopt},
        {R"({"type":"state","state":{)" + state_required + R"(,"power":{"op":"shutdown"}}})", std::nullopt},
        {R"({"type":"ack","ack":{"command_id":"c1","ok":true}})", AgentMessage{AM::Ack{CommandAck{"c1", true, std::nullopt}}}},
        {R"({"type":"ack","ack":{"command_id":"c1","ok":false,"error":"no"}})", AgentMessage{AM::Ack{CommandAck{"c1", false, "no"}}}},
        {R"({"type":"ack","ack":{"command_id":"c1"}})", std::nullopt},
        {R"({"type":"hand_raised"})", AgentMessage{AM::HandRaised{std::nullopt}}},
        {R"({"type":"hand_raised","note":null})", AgentMessage{AM::HandRaised{std::nullopt}}},
        {R"({"type":"hand_raised","note":"help"})", AgentMessage{AM::HandRaised{"help"}}},
        {R"({"type":"hand_lowered","note":"x","y":[1]})", AgentMessage{AM::HandLowered{}}},
        {R"({"type":"renew","csr_pem":"-----BEGIN CERTIFICATE REQUEST-----"})",
         AgentMessage{AM::Renew{"-----BEGIN CERTIFICATE REQUEST-----"}}},
        {R"({"type":"renew"})", std::nullopt},
        {R"({"type":"files_status","share_id":"s","status":"delivered"})",
         AgentMessage{AM::FilesStatus{"s", FileStatus::delivered, std::nullopt}}},
        {R"({"type":"files_status","share_id":"s","status":"failed","error":"disk full"})",
         AgentMessage{AM::FilesStatus{"s", FileStatus::failed, "disk full"}}},
        {R"({"type":"files_status","share_id":"s"})", std::nullopt},
        {R"({"type":"files_status","share_id":"s","status":"done"})", std::nullopt},
        {R"({"type":"hand_lowered"}{"type":"hand_lowered"})", std::nullopt},
        {R"({"type":"welcome","protocol":1,"lab_name":"L","hub_time":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parse_agent_message(c.text);
        if (c.message) {
            // The parser's own error text is added to the failure message, and the test stops
            // before the result is dereferenced.
            ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
            EXPECT_EQ(*read, *c.message) << c.text;
        } else {
            // Any error will do here: the reason for the refusal is not compared.
            EXPECT_FALSE(read) << c.text;
        }
    }
}

// keep_features has two limits: a word may have at most 32 characters, and only the first 32
// places in the list count. The order of the input matters, therefore, although the result is a
// set.
TEST(AgentMessage, FeatureWords) {
    // The words run from w0 to w39, eight more than can be kept, so w32 to w39 have to fall away.
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) forty.push_back("w" + std::to_string(i));
    FeatureSet first32;
    for (int i = 0; i < 32; ++i) first32.insert("w" + std::to_string(i));

    std::vector<std::string> with_long = forty;
    with_long.insert(with_long.begin(), std::string(33, 'x'));  // skipped, takes no place
    std::vector<std::string> with_repeat = forty;
    with_repeat.insert(with_repeat.begin(), "w0");  // uses up a place
    // With w0 given twice, the 32 places go to w0, w0 and w1 to w30. That leaves 31 different
    // words, and w31 comes one place too late.
    FeatureSet first31 = first32;
    first31.erase("w31");

    struct Case {
        std::vector<std::string> words;
        FeatureSet kept;
    };
    // The last row sits on the length limit: 32 characters are kept and 33 are dropped.
    const std::vector<Case> cases{
        {{}, {}},
        {{"control", "files", "web", "power_countdown"}, {"control", "files", "web", "power_countdown"}},
        {forty, first32},
        {with_long, first32},
        {with_repeat, first31},
        {{std::string(32, 'y'), std::string(33, 'z')}, {std::string(32, 'y')}},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_features(c.words), c.kept);

    // A hello without the features key must still parse, and then yields no features at all.
    const auto hello = parse_agent_message(R"({"type":"hello","protocol":1,"device":)" + device_json + "}");
    ASSERT_TRUE(hello);
    EXPECT_TRUE(keep_features(std::get<AM::Hello>(hello->value).features).empty());
}

// Checks both directions of the hub's messages against fixed texts, so a change to a key, its
// order or a null shows up as a failing row.
TEST(HubMessage, WriterGoldens) {
    struct Case {
        HubMessage message;
        std::string text;
    };
    const std::vector<Case> cases{
        {{HM::Welcome{1, "Lab \"\xE1\x9E\x80\"", 1700000000000}},
         "{\"type\":\"welcome\",\"protocol\":1,\"lab_name\":\"Lab \\\"\xE1\x9E\x80\\\"\",\"hub_time\":1700000000000}"},
        {{HM::Command{AgentCommand{"0b7e6d35-4f8a-4c3e-9d1f-2a6b5c4d3e2f", 42, Action{Action::Lock{std::nullopt, false}}}}},
         R"({"type":"command","command":{"id":"0b7e6d35-4f8a-4c3e-9d1f-2a6b5c4d3e2f","issued_at":42,)"
         R"("action":{"kind":"lock","message":null,"blank":false}}})"},
        {{HM::Renew{}}, R"({"type":"renew"})"},
        {{HM::Certificate{"PEM"}}, R"({"type":"certificate","cert_pem":"PEM"})"},
        {{HM::Watch{std::nullopt, false, false}}, R"({"type":"watch","thumbnails":null,"live":false,"control":false})"},
        {{HM::Watch{ThumbnailWatch{100, 1280}, true, true}},
         R"({"type":"watch","thumbnails":{"every_ms":100,"width":1280},"live":true,"control":true})"},
        {{HM::Input{{InputEvent{InputEvent::Wheel{0, -120}}}}},
         R"({"type":"input","events":[{"kind":"wheel","dx":0,"dy":-120}]})"},
        {{HM::Reject{"expected hello"}}, R"({"type":"reject","reason":"expected hello"})"},
        {{HM::Present{std::nullopt}}, R"({"type":"present","mode":null})"},
        {{HM::Present{PresentMode::full_screen}}, R"({"type":"present","mode":"full_screen"})"},
        {{HM::Files{"00112233445566778899aabbccddeeff", "Dara",
                    {SharedFile{"empty.txt", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}}},
         R"({"type":"files","share_id":"00112233445566778899aabbccddeeff","from":"Dara","files":[{"name":"empty.txt",)"
         R"("size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_hub_message(c.message), c.text);
        // Parses the expected text and not the string just written, so reader and writer are each
        // held to the table.
        const auto read = parse_hub_message(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().full_text();
        EXPECT_EQ(*read, c.message);
    }
    // The reasons come from shared constants and a function, but are spelled out here, so that a
    // change to the wording fails this test. For protocol 2 the sentence names both the version
    // asked for and the version the hub speaks, 1.
    const std::vector<std::pair<HubMessage, std::string>> rejects{
        {{HM::Reject{std::string(reject_expected_hello)}}, R"({"type":"reject","reason":"expected hello"})"},
        {{HM::Reject{reject_unsupported_protocol(2)}},
         R"({"type":"reject","reason":"protocol 2 not supported; this hub speaks 1"})"},
        {{HM::Reject{std::string(reject_certificate_of_another_pc)}},
         R"({"type":"reject","reason":"this certificate belongs to another PC"})"},
    };
    for (const auto& [message, text] : rejects) EXPECT_EQ(serialize_hub_message(message), text);
    // Thumbnails may be null, but once the object is there it needs its width as well as every_ms.
    EXPECT_FALSE(parse_hub_message(R"({"type":"watch","live":false,"control":false,"thumbnails":{"every_ms":1}})"));
    // The writer puts out a null mode, yet the reader also takes a present message with no mode
    // key.
    EXPECT_TRUE(parse_hub_message(R"({"type":"present"})"));
}

TEST(Pairing, RequestsRepliesAndHex) {
    // Two digits and 64 more make 66 hex digits, or the 33 bytes expected below. The upper-case
    // twin stands for the same bytes.
    const std::string pake_lower = "0a" + std::string(64, 'b');
    std::string pake_upper = "0A" + std::string(64, 'B');

    const auto start = read_pair_request(R"({"type":"start","protocol":1,"device":)" + device_json +
                                         R"(,"pake":")" + pake_upper + R"(","extra":true})");
    ASSERT_TRUE(start) << start.error().full_text();
    const auto& s = std::get<PairRequest::Start>(start->value);
    // The field is still hex text after reading, and from_hex is a separate step that can fail.
    // Comparing the decoded bytes shows that letter case makes no difference. The assertion comes
    // first because the size check below dereferences the result.
    ASSERT_TRUE(from_hex(s.pake));
    EXPECT_EQ(from_hex(s.pake), from_hex(pake_lower));
    EXPECT_EQ(from_hex(s.pake)->size(), 33u);
    EXPECT_FALSE(from_hex(pake_upper.substr(1)));  // odd number of digits

    // The refused texts lack the pake, the device or the tag, give the tag twice, give it as a
    // number, or write the type with a capital. A repeated key is an error even when both values
    // are equal, whereas the unknown key "extra" in the start request above is skipped.
    const std::vector<std::string> unreadable{
        R"({"type":"start","protocol":1,"device":)" + device_json + "}",
        R"({"type":"start","protocol":1,"pake":"00"})",
        R"({"type":"csr","csr_pem":"x"})",
        R"({"type":"csr","csr_pem":"x","tag":"00","tag":"00"})",
        R"({"type":"csr","csr_pem":"x","tag":0})",
        R"({"type":"Start","protocol":1,"device":)" + device_json + R"(,"pake":"00"})",
    };
    for (const auto& text : unreadable) EXPECT_FALSE(read_pair_request(text)) << text;
    // The outer parentheses are needed: without them the macro would split the braces at the comma
    // and see too many arguments. Key order is free here as well.
    EXPECT_EQ(read_pair_request(R"({"tag":"ab","type":"csr","csr_pem":"x"})").value(),
              (PairRequest{PairRequest::Csr{"x", "ab"}}));

    struct Case {
        PairReply reply;
        std::string text;
    };
    const std::string tag64(64, 'c');
    // The refusal sentences are spelled out in full instead of being built from the
    // pairing_refusal constants, so that both the constants and the JSON around them are pinned.
    // Waiting carries no fields, while the challenge and the approval each carry a tag.
    const std::vector<Case> replies{
        {{PairReply::Challenge{pake_lower, "CA", tag64}},
         R"({"type":"challenge","pake":")" + pake_lower + R"(","ca_pem":"CA","tag":")" + tag64 + R"("})"},
        {{PairReply::Waiting{}}, R"({"type":"waiting"})"},
        {{PairReply::Approved{"CERT", tag64}}, R"({"type":"approved","cert_pem":"CERT","tag":")" + tag64 + R"("})"},
        {{PairReply::Refused{std::string(pairing_refusal::wrong_code)}},
         R"({"type":"refused","reason":"That code is not right."})"},
        {{PairReply::Refused{std::string(pairing_refusal::not_valid)}},
         R"({"type":"refused","reason":"Pairing request is not valid."})"},
        {{PairReply::Refused{std::string(pairing_refusal::closed)}},
         R"({"type":"refused","reason":"Pairing is closed. Ask a lab admin to open Add PCs in the console."})"},
        {{PairReply::Refused{std::string(pairing_refusal::too_many)}},
         R"({"type":"refused","reason":"Too many PCs are pairing at once. Try again in a moment."})"},
        {{PairReply::Refused{std::string(pairing_refusal::already_in_lab)}},
         R"({"type":"refused","reason":"This PC is already in the lab. In Talvek Kiv choose Get Info, then Remove from Lab, and pair it again."})"},
        {{PairReply::Refused{std::string(pairing_refusal::declined)}},
         R"({"type":"refused","reason":"A lab admin declined this PC."})"},
        {{PairReply::Refused{std::string(pairing_refusal::not_approved_in_time)}},
         R"({"type":"refused","reason":"No lab admin approved this PC in time. Try again."})"},
    };
    for (const auto& c : replies) {
        EXPECT_EQ(pair_reply_json(c.reply), c.text);
        // The replies are read back too, so both ends of the pairing connection agree on one form.
        EXPECT_EQ(read_pair_reply(c.text).value(), c.reply);
    }
    // Pins the writer's key order, csr_pem before tag, although the reader above also accepts the
    // tag first.
    const PairRequest csr{PairRequest::Csr{"PEM", tag64}};
    EXPECT_EQ(pair_request_json(csr), R"({"type":"csr","csr_pem":"PEM","tag":")" + tag64 + R"("})");
}

// Writer and reader treat the serial differently: a missing one is written as null, but the reader
// also accepts an object without the key. A serial that is present must be text, so 5 is refused,
// and a missing model is refused as well. Keys are matched by name, so the model may come before
// the maker.
TEST(DeviceIdentity, HardwareStoredForm) {
    EXPECT_EQ(hardware_json(Hardware{"Dell", "OptiPlex 7010", std::nullopt}),
              R"({"maker":"Dell","model":"OptiPlex 7010","serial":null})");
    EXPECT_EQ(hardware_json(Hardware{"Dell", "X", "SN1"}), R"({"maker":"Dell","model":"X","serial":"SN1"})");
    EXPECT_EQ(read_hardware(R"({"model":"X","maker":"Dell"})").value(), (Hardware{"Dell", "X", std::nullopt}));
    EXPECT_FALSE(read_hardware(R"({"maker":"Dell"})"));
    EXPECT_FALSE(read_hardware(R"({"maker":"Dell","model":"X","serial":5})"));
}

}  // namespace
}  // namespace kiv::protocol
