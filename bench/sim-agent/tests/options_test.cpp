/*
 * Feeds whole command lines to parse_options and checks either the SimOptions it fills or the
 * exact text of its error. The accepted rows pin defaults, spellings and limits, and the refused
 * rows pin the wording. The last two tests go on from the parsed options: one asks
 * ack_behaviour_for which PC of a fleet gets which --ack share, the other turns a parsed behaviour
 * back into text with ack_behaviour_text. Arguments are string views, so the text behind them has
 * to live until parsing is done.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kiv/sim_agent/options.hpp"

namespace kiv::sim_agent {
namespace {

// Gives a braced list the vector type the tables need. The callers here pass string literals,
// which live as long as the program, so the views stay valid after the call.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

struct AcceptedCase {
    std::string name;
    std::vector<std::string_view> args;
    // Returns void, as gtest's ASSERT macros require. A failed ASSERT in here leaves this check
    // alone, and the loop goes on with the next row.
    std::function<void(const SimOptions&)> check;
};

TEST(Options, AcceptedCommandLinesSetWhatTheySay) {
    const std::vector<AcceptedCase> cases = {
        {"run defaults", words({"run", "--hub", "127.0.0.1:4443", "--state-dir", "/tmp/s"}),
         [](const SimOptions& o) {
             // This row gives just the two options that run cannot do without, so every other
             // value below is a default.
             EXPECT_EQ(o.mode, Mode::run);
             EXPECT_EQ(o.hub_host, "127.0.0.1");
             EXPECT_EQ(o.hub_port, 4443);
             EXPECT_EQ(o.state_dir, "/tmp/s");
             EXPECT_EQ(o.count, 1u);
             EXPECT_EQ(o.duration, std::chrono::seconds(60));
             EXPECT_EQ(o.state_every_ms, 1000u);
             EXPECT_EQ(o.features, (std::vector<std::string>{"web", "power_countdown", "control"}));
             EXPECT_TRUE(o.send_mac && o.send_hardware);
             // With no --ack at all, the rest of the fleet, here everyone, gets the default
             // behaviour, an immediate ok.
             EXPECT_EQ(o.ack_rest, AckBehaviour{});
             EXPECT_FALSE(o.reconnect || o.come_back_unlocked || o.come_back_open || o.stdin_commands);
             // These stay unset until asked for, so a plain run sends no thumbnails, loads no
             // picture and writes no events file.
             EXPECT_FALSE(o.thumb_every_ms || o.thumb_size || o.picture_file || o.picture_bytes || o.events_file);
             EXPECT_EQ(o.abilities, Abilities{});
         }},
        {"pair with a code", words({"pair", "--hub=localhost:9", "--state-dir=/s", "--code", "012345", "--count", "50"}),
         [](const SimOptions& o) {
             EXPECT_EQ(o.mode, Mode::pair);
             // The name localhost is stored as an address. This row also mixes --hub=value with
             // --code value, so both spellings must work in one line.
             EXPECT_EQ(o.hub_host, "127.0.0.1");
             // The code is kept as text, because its leading zero counts: read as a number, 012345
             // would become 12345.
             EXPECT_EQ(o.code, "012345");
             EXPECT_EQ(o.count, 50u);
         }},
        {"IPv6 loopback and another 127 address",
         words({"run", "--hub", "[::1]:80", "--state-dir", "s", "--first", "101", "--base", "room2.pc"}),
         [](const SimOptions& o) {
             // The brackets separate the address from the port and are not part of the stored
             // host.
             EXPECT_EQ(o.hub_host, "::1");
             EXPECT_EQ(o.first, 101u);
             EXPECT_EQ(o.base, "room2.pc");
         }},
        {"everything of run",
         words({"run", "--hub", "127.9.8.7:1", "--state-dir", "s", "--features", "web,files", "--without-mac",
                "--without-hardware", "--state-every", "0", "--ack", "10%:never", "--ack", "25%:fail:disk: full 50%:x",
                "--ack", "late:250", "--hand-every", "500", "--hand-note", "help", "--thumb-every", "100",
                "--thumb-size", "1920x1", "--picture-bytes", "12", "--picture-format", "webp", "--events", "e.jsonl",
                "--duration", "5", "--reconnect", "--come-back-unlocked", "--come-back-open", "--stdin-commands", "--max-handshakes", "64",
                "--threads", "4", "--can-control", "--student-app", "--user-admin"}),
         [](const SimOptions& o) {
             EXPECT_EQ(o.hub_host, "127.9.8.7");
             EXPECT_EQ(o.features, (std::vector<std::string>{"web", "files"}));
             EXPECT_FALSE(o.send_mac || o.send_hardware);
             // Zero is a valid value here, unlike for --count, which starts at 1.
             EXPECT_EQ(o.state_every_ms, 0u);
             // Of the three --ack options, the two with a percentage become shares in the order
             // given, and the one without becomes ack_rest. The size is asserted before the
             // entries are indexed.
             ASSERT_EQ(o.ack_shares.size(), 2u);
             EXPECT_EQ(o.ack_shares[0], (AckShare{10, {AckKind::never, 0, std::nullopt}}));
             // Once "25%:" and "fail:" are taken off, all that follows is the text. Its own colon,
             // space and "50%:" must not be split again.
             EXPECT_EQ(o.ack_shares[1], (AckShare{25, {AckKind::fail, 0, std::string("disk: full 50%:x")}}));
             EXPECT_EQ(o.ack_rest, (AckBehaviour{AckKind::late, 250, std::nullopt}));
             EXPECT_EQ(o.hand_every_ms, 500u);
             EXPECT_EQ(o.hand_note, "help");
             EXPECT_EQ(o.thumb_every_ms, 100u);
             // One row covers both ends of the range: 1920 is the largest side and 1 the smallest.
             EXPECT_EQ(o.thumb_size, (ThumbSize{1920, 1}));
             // 12 is the smallest size that goes with webp; the refused table has 11 for the same
             // format.
             EXPECT_EQ(o.picture_bytes, 12u);
             EXPECT_EQ(o.picture_format, PictureFormat::webp);
             EXPECT_EQ(o.events_file, "e.jsonl");
             EXPECT_EQ(o.duration, std::chrono::seconds(5));
             EXPECT_TRUE(o.reconnect && o.come_back_unlocked && o.come_back_open && o.stdin_commands);
             EXPECT_EQ(o.max_handshakes, 64u);
             EXPECT_EQ(o.threads, 4u);
             EXPECT_EQ(o.abilities, (Abilities{true, true, true}));
         }},
        {"one ability alone", words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--student-app"}),
         [](const SimOptions& o) { EXPECT_EQ(o.abilities, (Abilities{false, true, false})); }},
        {"no features and a failure without text",
         words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--features", "", "--ack", "fail"}),
         [](const SimOptions& o) {
             // An empty value means an empty list, not a list holding one empty name.
             EXPECT_TRUE(o.features.empty());
             // Without a colon there is no text at all, which is kept apart from the empty text
             // that "fail:" gives.
             EXPECT_EQ(o.ack_rest, (AckBehaviour{AckKind::fail, 0, std::nullopt}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse_options(c.args);
        // The check below dereferences the options, so a line that fails to parse ends the test
        // here with the parser's own message.
        ASSERT_TRUE(options) << options.error().full_text();
        c.check(*options);
    }
}

// The error is compared whole, so a change of wording in the parser has to be made here too.
struct RefusedCase {
    std::vector<std::string_view> args;
    std::string error;
};

TEST(Options, RefusalsSayWhatIsWrong) {
    const std::vector<RefusedCase> cases = {
        {words({}), "say what to do: pair or run"},
        {words({"serve"}), "unknown command serve; use pair or run"},
        {words({"run", "--state-dir", "s"}), "--hub is required"},
        {words({"run", "--hub", "127.0.0.1:1"}), "--state-dir is required"},
        {words({"pair", "--hub", "127.0.0.1:1", "--state-dir", "s"}), "--code is required"},
        {words({"run", "--hub", "10.0.0.5:443", "--state-dir", "s"}),
         "the hub address must be a loopback address (127.0.0.0/8 or ::1), not 10.0.0.5"},
        {words({"run", "--hub", "hub.example.org:443", "--state-dir", "s"}),
         "the hub address must be a loopback address (127.0.0.0/8 or ::1), not hub.example.org"},
        {words({"run", "--hub", "[::ffff:192.168.1.2]:443", "--state-dir", "s"}),
         "the hub address must be a loopback address (127.0.0.0/8 or ::1), not ::ffff:192.168.1.2"},
        {words({"run", "--hub", "0.0.0.0:443", "--state-dir", "s"}),
         "the hub address must be a loopback address (127.0.0.0/8 or ::1), not 0.0.0.0"},
        {words({"run", "--hub", "127.0.0.1", "--state-dir", "s"}), "--hub must be <address>:<port>"},
        {words({"run", "--hub", "::1:80", "--state-dir", "s"}), "--hub must be <address>:<port>"},
        {words({"run", "--hub", "127.0.0.1:0", "--state-dir", "s"}), "the hub's port must be a whole number from 1 to 65535"},
        {words({"run", "--hub", "127.0.0.1:65536", "--state-dir", "s"}),
         "the hub's port must be a whole number from 1 to 65535"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count", "0"}),
         "--count must be a whole number from 1 to 10000"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count", "-3"}),
         "--count must be a whole number from 1 to 10000"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count", "5x"}),
         "--count must be a whole number from 1 to 10000"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count"}), "option --count needs a value"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count", "2", "--count", "3"}),
         "option --count given twice"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--colour"}), "unknown option --colour"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--code", "123456"}), "option --code is not for run"},
        {words({"pair", "--hub", "127.0.0.1:1", "--state-dir", "s", "--code", "123456", "--reconnect"}),
         "option --reconnect is not for pair"},
        {words({"pair", "--hub", "127.0.0.1:1", "--state-dir", "s", "--code", "12345"}),
         "--code must be the 6 digits the console shows"},
        {words({"pair", "--hub", "127.0.0.1:1", "--state-dir", "s", "--code", "12a456"}),
         "--code must be the 6 digits the console shows"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--reconnect=yes"}), "option --reconnect takes no value"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--can-control=yes"}),
         "option --can-control takes no value"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--user-admin", "--user-admin"}),
         "option --user-admin given twice"},
        {words({"pair", "--hub", "127.0.0.1:1", "--state-dir", "s", "--code", "123456", "--student-app"}),
         "option --student-app is not for pair"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--base", "pc 1"}),
         "--base must be 1 to 48 letters, digits, '-', '.' or '_'"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--first", "99999", "--count", "2"}),
         "--first and --count go past PC number 99999"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", "sometimes"}),
         "--ack must be now, late:<ms>, never, fail or fail:<text>, optionally after a share such as 10%:"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", "late:"}),
         "--ack must be now, late:<ms>, never, fail or fail:<text>, optionally after a share such as 10%:"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", "101%:never"}),
         "an --ack share must be from 0% to 100%"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", "60%:never", "--ack", "41%:fail"}),
         "the --ack shares add up to more than 100%"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", "now", "--ack", "never"}),
         "--ack without a share given twice"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--thumb-size", "0x10"}),
         "--thumb-size must be <width>x<height>, each from 1 to 1920"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--thumb-size", "1921x1"}),
         "--thumb-size must be <width>x<height>, each from 1 to 1920"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--picture", "a.png", "--picture-bytes", "100"}),
         "give --picture or --picture-bytes, not both"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--picture-bytes", "262145"}),
         "--picture-bytes must be a whole number from 1 to 262144"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--picture-bytes", "11", "--picture-format", "webp"}),
         "--picture-bytes is shorter than the format's signature"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--picture-format", "gif"}),
         "--picture-format must be jpeg, png or webp"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--picture-format", "png"}),
         "--picture-format goes with --picture-bytes"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--hand-note", "hi"}),
         "--hand-note goes with --hand-every"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--duration", "0"}),
         "--duration must be a whole number from 1 to 86400"},
        {words({"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--max-handshakes", "65"}),
         "--max-handshakes must be a whole number from 1 to 64"},
    };
    for (const auto& c : cases) {
        std::string line;
        // A row has no name, so the joined command line is what a failure shows.
        for (auto word : c.args) line += std::string(word) + " ";
        SCOPED_TRACE(line);
        auto options = parse_options(c.args);
        // An ASSERT, because error() may be read only when parsing failed.
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().full_text(), c.error);
    }
}

TEST(Options, AckSharesGoToThePcsInOrder) {
    struct Case {
        unsigned count;
        std::vector<std::string_view> acks;
        std::string expected;  // one letter per PC: n now, l late, v never, f fail
    };
    // Shares take PCs from the front in the order given, and the rest follow. Of 4 PCs, 25% is the
    // first, 50% the next two, and the last is late: "vffl". With 3 PCs, 34% is 1.02 and 33% is
    // 0.99 of a PC, and each still gets one. Cutting each share down to whole PCs on its own would
    // give the second share nobody and end in "fnn".
    const std::vector<Case> cases = {
        {10, {"--ack", "10%:never"}, "vnnnnnnnnn"},
        {50, {"--ack", "10%:never"}, "vvvvv" + std::string(45, 'n')},
        {4, {"--ack", "25%:never", "--ack", "50%:fail:x", "--ack", "late:5"}, "vffl"},
        {3, {"--ack", "34%:fail", "--ack", "33%:never"}, "fvn"},
        {5, {"--ack", "0%:never"}, "nnnnn"},
        {2, {"--ack", "100%:never"}, "vv"},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> args = {"run", "--hub", "127.0.0.1:1", "--state-dir", "s"};
        // A named string, because args holds just a view of it; a temporary would be gone before
        // parse_options reads it.
        const std::string count = std::to_string(c.count);
        args.push_back("--count");
        args.push_back(count);
        args.insert(args.end(), c.acks.begin(), c.acks.end());
        auto options = parse_options(args);
        ASSERT_TRUE(options) << options.error().full_text();
        std::string got;
        for (unsigned i = 0; i < c.count; ++i) {
            // Indexed by the number behind AckKind, so the letters must follow its order: now,
            // late, never, fail. A new kind needs a letter here, or the index runs past the array.
            static constexpr char letters[] = {'n', 'l', 'v', 'f'};
            // The behaviour is asked for by position, from 0 to count - 1, so the letters line up
            // with the expected string.
            got += letters[static_cast<int>(ack_behaviour_for(*options, i).kind)];
        }
        // Comparing the whole string checks the order as well as the size of each share.
        EXPECT_EQ(got, c.expected) << "count " << c.count;
    }
}

TEST(Options, AckBehaviourTextReadsBack) {
    // "fail" and "fail:" are both in the list, because no text and an empty text must come back as
    // different spellings.
    for (std::string_view text : {"now", "late:250", "never", "fail", "fail:disk full", "fail:"}) {
        std::vector<std::string_view> args = {"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--ack", text};
        auto options = parse_options(args);
        ASSERT_TRUE(options) << text;
        // None of the texts has a share, so each one lands in ack_rest.
        EXPECT_EQ(ack_behaviour_text(options->ack_rest), text);
    }
}

}  // namespace
}  // namespace kiv::sim_agent
