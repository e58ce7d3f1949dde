// The baselines do the protocol's own work: the lock's server waits for each
// PC's ack and the state report after it, sent by real simulated PCs; the
// upload sink stores each piece on disk with its hash.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "kiv/bench/agent_baseline.hpp"
#include "kiv/bench/baseline.hpp"
#include "kiv/bench/console_client.hpp"
#include "kiv/bench/fixture.hpp"
#include "kiv/common/hex.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/sim_agent/agent_frames.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/followed_state.hpp"
#include "kiv/sim_agent/pc_identity.hpp"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gives the parsed form that CommandAnswer takes. Text that is no JSON throws and so fails the
// test.
nlohmann::json parsed(const std::string& frame) { return nlohmann::json::parse(frame); }

TEST(CommandAnswer, CompletesOnTheAckThenAStateReport) {
    // The messages come from the simulated agent's own frame writers, so the cases follow the
    // format the PCs really send.
    const sim_agent::FollowedState pc(1, {});
    const auto state = parsed(sim_agent::state_frame(pc.report(1'765'000'000'000)));
    const auto ack_ok = parsed(sim_agent::ack_frame({"cmd-1", true, std::nullopt}));
    const auto ack_refused = parsed(sim_agent::ack_frame({"cmd-1", false, "not now"}));
    const auto ack_other = parsed(sim_agent::ack_frame({"cmd-0", true, std::nullopt}));
    const auto hand = parsed(sim_agent::hand_raised_frame(std::nullopt));
    // The type is a number here. Reading it as a string without checking would make nlohmann::json
    // throw, where take has to pass over the message.
    const nlohmann::json odd_type = {{"type", 7}, {"ack", {{"command_id", "cmd-1"}}}};
    struct Case {
        std::string what;
        std::vector<nlohmann::json> messages;
        int completes_at;  // index of the message that completes it; -1 for none
        bool ok;
    };
    // Order decides. In the second case the state at index 0 comes too early, the ack at 1 starts
    // the wait, the raised hand at 2 changes nothing and the state at 3 completes it.
    const std::vector<Case> cases = {
        {"ack then state", {ack_ok, state}, 1, true},
        {"a regular report before the ack does not count", {state, ack_ok, hand, state}, 3, true},
        {"a refusal is an answer too", {ack_refused, state}, 1, false},
        {"another command's ack", {ack_other, state}, -1, false},
        {"no state after the ack", {ack_ok, hand}, -1, false},
        {"a type that is no text", {odd_type, state}, -1, false},
        {"not an object", {nlohmann::json::array({1, 2}), state}, -1, false},
    };
    for (const auto& c : cases) {
        // Made anew for each case, since it remembers between messages whether the ack has come.
        CommandAnswer answer{"cmd-1"};
        int completed = -1;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            if (answer.take(c.messages[i])) {
                // Messages are still fed in after completion, so an answer that completed twice
                // would be caught here.
                EXPECT_EQ(completed, -1) << c.what;
                completed = static_cast<int>(i);
            }
        }
        EXPECT_EQ(completed, c.completes_at) << c.what;
        if (completed >= 0) {
            // Completing and succeeding are separate: a refused command completes as well, with ok
            // false.
            EXPECT_EQ(answer.ok, c.ok) << c.what;
            EXPECT_TRUE(answer.command_id.empty()) << c.what;  // waits for nothing more
        }
    }
    // Without a round nothing completes.
    CommandAnswer idle;
    EXPECT_FALSE(idle.take(ack_ok));
    EXPECT_FALSE(idle.take(state));
}

// The lab is made once for the suite and deleted after its last test. Tests borrow it through lab_
// and must not delete it.
class LockBaseline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = lab_fixture(fs::path(::testing::TempDir()) / "kiv-bench-lock-baseline", 3);
        ASSERT_TRUE(made) << made.error().full_text();
        lab_ = new LabFixture(*made);
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    static inline LabFixture* lab_ = nullptr;
};

// Runs lock and unlock rounds against three simulated PCs and then compares the server's figures
// with what the PCs logged, so neither side is taken at its word.
TEST_F(LockBaseline, EverySimulatedPcAcksAndReportsItsNewState) {
    auto tls = baseline_tls(lab_->hub_data);
    ASSERT_TRUE(tls) << tls.error().full_text();
    auto server = AgentBaseline::start(*tls, 2, std::nullopt);
    ASSERT_TRUE(server) << server.error().full_text();
    sim_agent::SimOptions options;
    options.hub_host = "127.0.0.1";
    options.hub_port = (*server)->agent_port();
    options.state_dir = lab_->pc_states;
    options.count = 3;
    options.base = std::string(fixture_pc_base);
    options.state_every_ms = 0;  // a report only when the state changes
    auto events = sim_agent::EventLog::open(std::nullopt);
    ASSERT_TRUE(events);
    auto fleet = sim_agent::Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    ASSERT_TRUE((*events)->wait_for_count("connected", 3, Clock::now() + 30s));
    // A PC may log its connection before the server has counted it. The rounds need the server's
    // view, so that is waited for as well.
    const auto deadline = Clock::now() + 10s;
    while ((*server)->connected_pcs() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ((*server)->connected_pcs(), 3u);

    const std::vector<std::string> all = {"pc-001", "pc-002", "pc-003"};
    // The id goes into the frame and is also passed to command_round, which must be given the same
    // one to recognise the acks.
    const auto frame = [](const std::string& id, protocol::Action action) {
        return protocol::serialize_hub_message(
            protocol::HubMessage{protocol::HubMessage::Command{protocol::AgentCommand{id, 1, std::move(action)}}});
    };
    struct Case {
        std::string id;
        protocol::Action action;
        std::vector<std::string> targets;
    };
    // By the third round pc-002 is unlocked while pc-001 and pc-003 are still locked, yet all
    // three must ack and report again.
    const std::vector<Case> cases = {
        {"00000000-0000-4000-8000-000000000001", {protocol::Action::Lock{}}, all},
        {"00000000-0000-4000-8000-000000000002", {protocol::Action::Unlock{}}, {"pc-002"}},
        {"00000000-0000-4000-8000-000000000003", {protocol::Action::Lock{}}, all},
    };
    std::uint64_t acks = 0;
    std::uint64_t states = 0;
    for (const auto& c : cases) {
        // Read before the round, so that the difference leaves out the reports made on connecting
        // and in earlier rounds.
        const auto reports_before = (*server)->state_reports();
        auto round = (*server)->command_round(frame(c.id, c.action), c.id, c.targets, Clock::now() + 10s);
        ASSERT_TRUE(round) << round.error().full_text();
        EXPECT_EQ(round->pcs, c.targets.size());
        EXPECT_EQ(round->acked_ok, c.targets.size());
        EXPECT_GT(round->took.count(), 0);
        // Each target's state report was read and parsed before the round ended.
        EXPECT_GE((*server)->state_reports() - reports_before, c.targets.size());
        acks += c.targets.size();
        states += c.targets.size();
    }
    // The PCs say they sent what the baseline waited for (each says so once
    // its write is done, which may be after the baseline read it).
    EXPECT_TRUE((*events)->wait_for_count("ack_sent", acks, Clock::now() + 5s));
    // The wait is over once the count is reached, so this equality is what shows that no PC acked
    // twice. The rounds need 3 + 1 + 3 = 7 acks.
    EXPECT_EQ((*events)->count("ack_sent"), acks);
    // One report from each of the three PCs outside the rounds, plus the 7 that answer commands,
    // makes 10.
    EXPECT_TRUE((*events)->wait_for_count("state_sent", 3 + states, Clock::now() + 5s));
    EXPECT_EQ((*server)->unreadable(), 0u);

    // A PC not connected to it is named, not waited for.
    auto missing = (*server)->command_round(frame("x", {protocol::Action::Lock{}}), "x", {"pc-001", "pc-009"},
                                            Clock::now() + 2s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full_text().find("1 of 2 PCs"), std::string::npos) << missing.error().full_text();
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + 10s));
}

// Hashes the expected bytes in one call to OpenSSL, apart from the sink's own hashing. EVP_Digest
// sets size to 32 for SHA-256, so only that part of the larger buffer is turned into hex.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return to_hex(std::span<const std::uint8_t>(digest, size));
}

// Sends an upload piece by piece over a real connection, then compares the sink's hash and the
// file on disk with the bytes kept here.
TEST(StoringSink, WritesHashesAndSyncsEveryPieceOfTheUpload) {
    struct Case {
        std::vector<std::size_t> pieces;
        bool sync_each_piece;
    };
    // Covers several pieces with a short last one, a single byte, and both settings of
    // sync_each_piece, which must not change the result.
    const std::vector<Case> cases = {
        {{262'144, 262'144, 1000}, false},
        {{262'144, 262'144, 1000}, true},
        {{1}, false},
        {{70'000, 5}, true},
    };
    const fs::path file = fs::path(::testing::TempDir()) / "kiv-bench-sink-test.bin";
    for (const auto& c : cases) {
        std::uint64_t total = 0;
        for (const auto size : c.pieces) total += size;
        // The sink is told the total beforehand, 525,288 bytes in the first case. All cases use
        // the same path, so the single byte of the third must not leave the longer upload before
        // it in the file.
        auto sink = SinkServer::start(std::nullopt, SinkStore{file, total, c.sync_each_piece});
        ASSERT_TRUE(sink) << sink.error().full_text();
        auto console = ConsoleClient::connect((*sink)->port(), Clock::now() + 5s);
        ASSERT_TRUE(console) << console.error().full_text();
        std::string upload;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The first 20 bytes stand ahead of the piece and belong neither in the file nor in
            // the hash, which is why upload is gathered from byte 20 on.
            std::vector<std::uint8_t> frame(20 + c.pieces[i]);
            frame[0] = 0x55;
            frame[1] = 1;
            // The index i shifts the pattern, so pieces differ: the first data byte is 140 in
            // piece 0 and 141 in piece 1. Pieces stored in the wrong order would therefore change
            // the hash.
            for (std::size_t b = 20; b < frame.size(); ++b) frame[b] = static_cast<std::uint8_t>(b * 7 + i);
            upload.append(frame.begin() + 20, frame.end());
            // Checked before each send, when at least one piece is still to come, so the sink must
            // not yet call the upload stored.
            EXPECT_FALSE((*sink)->stored());
            ASSERT_TRUE((*console)->send_binary(frame, Clock::now() + 5s));
        }
        // Sending returns before the sink has necessarily written the piece, so the end is polled
        // for, with a limit.
        const auto deadline = Clock::now() + 10s;
        while (!(*sink)->stored() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE((*sink)->stored());
        auto digest = (*sink)->sha256();
        ASSERT_TRUE(digest) << digest.error().full_text();
        EXPECT_EQ(*digest, sha256_hex(upload));
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(on_disk.size(), upload.size());
        // Compared inside EXPECT_TRUE, so that a mismatch does not print both uploads, which can
        // be half a megabyte each.
        EXPECT_TRUE(on_disk == upload);
    }
    // The sink and the console of the last case are gone by now, as both live inside the loop
    // body.
    fs::remove(file);
    // A file it cannot open is said at once.
    auto nowhere = SinkServer::start(std::nullopt, SinkStore{"/nonexistent-folder/upload.bin", 1, false});
    EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace kiv::bench
