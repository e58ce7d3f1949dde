// The frames the simulated PC writes, read back with the protocol library's
// strict reader (the hub's), and checked as exact text where the member
// order matters.

#include <gtest/gtest.h>

#include "kiv/protocol/agent_message.hpp"
#include "kiv/sim_agent/agent_frames.hpp"
#include "kiv/sim_agent/followed_state.hpp"
#include "kiv/sim_agent/pc_identity.hpp"

namespace kiv::sim_agent {
namespace {

using protocol::AgentMessage;

// Takes each case from command-line options through device_info_for and hello_frame to the parser,
// so a break in any of these steps shows up here.
TEST(AgentFrames, HelloCarriesTheIdentityAndFeatures) {
    struct Case {
        std::vector<std::string_view> extra;
        unsigned number;
        std::string id;
        bool mac;
        bool hardware;
        std::vector<std::string> features;
    };
    // The first case relies on the defaults. Numbers are padded to three digits and longer ones
    // stay whole, as pc-001 and lab2-1234 show. An empty --features value means no features, not
    // the default ones.
    const std::vector<Case> cases = {
        {{}, 1, "pc-001", true, true, {"web", "power_countdown", "control"}},
        {{"--without-mac", "--features", "files"}, 42, "pc-042", false, true, {"files"}},
        {{"--without-hardware", "--features", "", "--base", "lab2"}, 1234, "lab2-1234", true, false, {}},
    };
    for (const auto& c : cases) {
        // The options every case needs. The extra ones are appended, so a case lists only what it
        // changes.
        std::vector<std::string_view> args = {"run", "--hub", "127.0.0.1:1", "--state-dir", "s"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto options = parse_options(args);
        ASSERT_TRUE(options);
        const auto device = device_info_for(*options, c.number);
        const std::string text = hello_frame(device, options->features);
        // Names the failing case by its frame text, since all cases share the assertions below.
        SCOPED_TRACE(text);
        auto read = protocol::parse_agent_message(text);
        ASSERT_TRUE(read) << read.error().full_text();
        auto* hello = std::get_if<AgentMessage::Hello>(&read->value);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->protocol, 1);
        EXPECT_EQ(hello->device.id, c.id);
        EXPECT_EQ(hello->device.hostname, "sim-" + c.id);
        EXPECT_EQ(hello->device.os, sim_os);
        EXPECT_EQ(hello->device.agent_version, sim_agent_version);
        EXPECT_EQ(hello->device.mac.has_value(), c.mac);
        EXPECT_EQ(hello->device.hardware.has_value(), c.hardware);
        EXPECT_EQ(hello->features, c.features);
        // keep_features must drop nothing, which shows that every feature sent is one the protocol
        // library keeps.
        EXPECT_EQ(protocol::keep_features(hello->features).size(), c.features.size());
        // Parsing can't reveal the order of members, so the start of the text is compared
        // directly.
        EXPECT_TRUE(text.starts_with(R"({"type":"hello","protocol":1,"device":{"id":")")) << text;
    }
    // Two PCs never share an id or a MAC text.
    SimOptions options;
    // 1 and 257 differ by 256 and share their low byte, so a MAC built from that byte alone would
    // fail here.
    EXPECT_NE(device_info_for(options, 1).mac, device_info_for(options, 257).mac);
    // 258 is 1 * 256 + 2, which gives the last two bytes 01:02.
    EXPECT_EQ(device_info_for(options, 258).mac, "02:4b:53:00:01:02");
}

// Compares whole parsed messages with the values they were written from, so a field lost or
// changed on the way makes a case fail.
TEST(AgentFrames, EveryFrameReadsBackAsWritten) {
    // Three actions fill the state before it is reported, so the round trip covers the lock, the
    // blocked sites and the power countdown.
    FollowedState followed(9);
    followed.carried_out(protocol::Action{protocol::Action::Lock{std::nullopt, true}}, 1000);
    followed.carried_out(protocol::Action{protocol::Action::BlockSites{{"x.com", "y.org"}}}, 1000);
    followed.carried_out(protocol::Action{protocol::Action::Power{protocol::PowerAction::shutdown}}, 1000);
    // Reported 500 after the shutdown was carried out at 1000, which is why the last check expects
    // the countdown less 500.
    const auto state = followed.report(1500);

    struct Case {
        std::string name;
        std::string text;
        AgentMessage expected;
    };
    // An absent error and an empty one must stay distinct after parsing. The quotes in the note
    // and the line break in the renew text test the escaping.
    const std::vector<Case> cases = {
        {"state", state_frame(state), AgentMessage{AgentMessage::State{state}}},
        {"ack ok", ack_frame({"id-1", true, std::nullopt}),
         AgentMessage{AgentMessage::Ack{{"id-1", true, std::nullopt}}}},
        {"ack with error", ack_frame({"id-2", false, std::string("nope")}),
         AgentMessage{AgentMessage::Ack{{"id-2", false, std::string("nope")}}}},
        {"ack with empty error", ack_frame({"id-3", false, std::string()}),
         AgentMessage{AgentMessage::Ack{{"id-3", false, std::string()}}}},
        {"hand raised", hand_raised_frame(std::string("I am stuck \"here\"")),
         AgentMessage{AgentMessage::HandRaised{std::string("I am stuck \"here\"")}}},
        {"hand raised without note", hand_raised_frame(std::nullopt),
         AgentMessage{AgentMessage::HandRaised{std::nullopt}}},
        {"hand lowered", hand_lowered_frame(), AgentMessage{AgentMessage::HandLowered{}}},
        {"renew", renew_frame("-----BEGIN CERTIFICATE REQUEST-----\n"),
         AgentMessage{AgentMessage::Renew{"-----BEGIN CERTIFICATE REQUEST-----\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.text);
        auto read = protocol::parse_agent_message(c.text);
        ASSERT_TRUE(read) << read.error().full_text();
        EXPECT_EQ(*read, c.expected);
    }
    // The state case compares the report with itself after a round trip, so an empty report would
    // pass there. These checks show that it really held the lock and the countdown.
    EXPECT_TRUE(state.locked);
    ASSERT_TRUE(state.power);
    EXPECT_EQ(state.power->ms_left, power_countdown_ms - 500);
}

// Fixes the exact bytes: an absent error or note is written as null, not left out, and type comes
// first.
TEST(AgentFrames, ExactTextOfTheSmallOnes) {
    EXPECT_EQ(ack_frame({"c-1", false, std::nullopt}),
              R"({"type":"ack","ack":{"command_id":"c-1","ok":false,"error":null}})");
    EXPECT_EQ(hand_lowered_frame(), R"({"type":"hand_lowered"})");
    EXPECT_EQ(hand_raised_frame(std::nullopt), R"({"type":"hand_raised","note":null})");
}

}  // namespace
}  // namespace kiv::sim_agent
