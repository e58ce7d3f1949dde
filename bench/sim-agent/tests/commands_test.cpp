// The program's two commands as main runs them: pair a few PCs against a
// stand-in for "/pair" (busy at first), pair again (nothing to do), refuse a
// wrong code, then run them against a stand-in for "/agent" until
// --duration ends the run.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/pairing_client.hpp"
#include "ws_test_server.hpp"

namespace kiv::sim_agent {
namespace {

namespace asio = boost::asio;
using testing::ServerSocket;

// Approves every PC that proves the code; the first `busy` connections are
// told to come back later.
asio::awaitable<void> approve_all(ServerSocket& socket, const testing::TestLab& lab, std::string code,
                                  std::atomic<unsigned>& connections, unsigned busy) {
    // Taking the number before the first co_await gives each connection its own place in the
    // count, and one that leaves early still counts. The counter is atomic because the test body
    // reads it too.
    const unsigned n = connections++;
    auto first = co_await testing::read_frame(socket, std::chrono::seconds(10));
    if (!first) co_return;
    auto start = protocol::read_pair_request(first->data);
    if (!start || !std::holds_alternative<protocol::PairRequest::Start>(start->value)) co_return;
    const auto device = std::get<protocol::PairRequest::Start>(start->value).device;
    std::string reply;
    // With busy at 2, connections 0 and 1 are refused and connection 2 is the first to go on. The
    // refusal carries the shared constant too_many_pairing_text, and the PC is expected to try
    // again after it.
    if (n < busy) {
        reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Refused{std::string(too_many_pairing_text)}});
        co_await testing::write_text(socket, reply);
        co_await testing::close_socket(socket);
        co_return;
    }
    auto pc_message = kiv::from_hex(std::get<protocol::PairRequest::Start>(start->value).pake);
    // Both sides feed the code into the exchange and swap one message each, so their keys agree
    // only when the codes do. The exchange is moved into pairing_finish because it serves a single
    // run.
    auto [exchange, hub_message] = security::pairing_start(code);
    auto keys = security::pairing_finish(std::move(exchange), *pc_message);
    if (!keys) co_return;
    // The tag covers the DER form of the authority's certificate, while the reply carries the PEM
    // text, so the PC has to convert before it checks. Only a side that holds the same keys can
    // make a matching tag.
    const auto ca_tag = security::pairing_tag(*keys, security::ca_certificate_label, lab.ca.cert_der);
    reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Challenge{
        kiv::to_hex(std::span<const std::uint8_t>(hub_message)), lab.ca.cert_pem, kiv::to_hex(std::span<const std::uint8_t>(ca_tag))}});
    co_await testing::write_text(socket, reply);
    auto second = co_await testing::read_frame(socket, std::chrono::seconds(10));
    if (!second) co_return;  // a PC that found the code wrong leaves here
    auto csr = protocol::read_pair_request(second->data);
    if (!csr || !std::holds_alternative<protocol::PairRequest::Csr>(csr->value)) co_return;
    const auto& request = std::get<protocol::PairRequest::Csr>(csr->value);
    // The certificate is issued for the id announced in the first message, which is passed in
    // beside the signing request.
    auto cert = security::issue_pc_certificate(lab.ca, request.csr_pem, device.id);
    if (!cert) co_return;
    // The second tag has a label of its own, so the tag made for the authority's certificate
    // cannot stand in for the one on the issued certificate.
    const auto cert_tag = security::pairing_tag(*keys, security::issued_certificate_label, *security::load_certificate_pem(*cert));
    reply = protocol::pair_reply_json(
        protocol::PairReply{protocol::PairReply::Approved{*cert, kiv::to_hex(std::span<const std::uint8_t>(cert_tag))}});
    co_await testing::write_text(socket, reply);
    co_await testing::close_socket(socket);
}

// What one "/agent" connection did. It is filled by record_hands and handed over whole when the
// connection ends, so the test never sees a log that is still growing.
struct HandLog {
    std::string id;
    std::vector<std::string> hands;
    unsigned close_code = 0;
    unsigned pictures = 0;      // thumbnails of the default filler: JPEG, 4,096 bytes, 480 wide
    unsigned odd_pictures = 0;  // any other binary frame
};

// Plays the hub for one PC: takes its hello, answers with a welcome, asks for thumbnails, then
// logs what arrives until a read yields nothing. A connection that doesn't open with a valid hello
// leaves no log, and the test's wait for the full number of logs then comes up short.
asio::awaitable<void> record_hands(ServerSocket& socket, testing::Mailbox<HandLog>& logs) {
    HandLog log;
    auto first = co_await testing::read_frame(socket, std::chrono::seconds(10));
    if (!first) co_return;
    auto hello = protocol::parse_agent_message(first->data);
    if (!hello || !std::holds_alternative<protocol::AgentMessage::Hello>(hello->value)) co_return;
    log.id = std::get<protocol::AgentMessage::Hello>(hello->value).device.id;
    std::string welcome = protocol::serialize_hub_message(protocol::HubMessage{protocol::HubMessage::Welcome{1, "Lab", 1}});
    co_await testing::write_text(socket, welcome);
    // The 480 asked for here is the width that the filler check below looks for in each picture.
    std::string watch = protocol::serialize_hub_message(
        protocol::HubMessage{protocol::HubMessage::Watch{protocol::ThumbnailWatch{100, 480}, false, false}});
    co_await testing::write_text(socket, watch);
    for (;;) {
        auto frame = co_await testing::read_frame(socket, std::chrono::seconds(20));
        if (!frame) break;
        if (!frame->text) {
            const auto& b = frame->data;
            // The size is compared first, so the indexing after it stays in range. Bytes 10 and 11
            // hold the width with the high byte first: 0x01E0 is 480. Byte 15 is the first after
            // the 15-byte header, and a JPEG begins with 0xFF. The casts matter because a signed
            // char holding 0xE0 or 0xFF would compare as negative.
            const bool filler = b.size() == 15 + 4096 && b[14] == 1 && static_cast<unsigned char>(b[10]) == 0x01 &&
                                static_cast<unsigned char>(b[11]) == 0xE0 && static_cast<unsigned char>(b[15]) == 0xFF;
            ++(filler ? log.pictures : log.odd_pictures);
            continue;
        }
        auto message = protocol::parse_agent_message(frame->data);
        if (!message) continue;
        // A hand raised without a note is logged as "raised:-", so it can't be mistaken for one
        // with a note.
        if (auto* raised = std::get_if<protocol::AgentMessage::HandRaised>(&message->value))
            log.hands.push_back("raised:" + raised->note.value_or("-"));
        if (std::holds_alternative<protocol::AgentMessage::HandLowered>(message->value)) log.hands.push_back("lowered");
    }
    // The close reason is known only once the peer's close frame has been read, so it is taken
    // after the loop.
    log.close_code = static_cast<unsigned>(socket.reason().code);
    logs.put(std::move(log));
}

std::vector<std::string> args_of(std::initializer_list<std::string> list) { return list; }

// The views point into args, which is often a temporary that is gone when the calling statement
// ends. The options are used after that, so they must own whatever text they keep.
kiv::Result<SimOptions> options_of(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return parse_options(views);
}

// Each stage builds on the state folder left by the one before: the first pairing writes the
// credentials, the second finds them there, and the run connects with them.
TEST(Commands, PairThenRunUntilTheDurationEnds) {
    const auto root = std::filesystem::path(::testing::TempDir()) / ("commands-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string state_dir = (root / "state").string();
    const std::string events = (root / "events.jsonl").string();
    const auto lab = testing::TestLab::make();
    std::atomic<unsigned> pair_connections{0};
    // The handler holds references to lab and the counter, so both are declared before the server
    // and outlive it. approve_all takes the code by value: the string made from the literal dies
    // when this lambda returns, while the coroutine is still to run.
    testing::WsTestServer pair_hub(lab.server_tls, [&](ServerSocket& socket, const testing::Upgrade&) {
        return approve_all(socket, lab, "246810", pair_connections, 2);
    });
    const std::string pair_address = "127.0.0.1:" + std::to_string(pair_hub.port());

    // Three PCs pair, two of the attempts told the hub is busy.
    auto pair = options_of(args_of({"pair", "--hub", pair_address, "--state-dir", state_dir, "--code", "246810",
                                    "--count", "3", "--events", events, "--duration", "60"}));
    ASSERT_TRUE(pair) << pair.error().full_text();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(pair_command(*pair, out, err), 0) << err.str();
    // Parsing the whole of the output also checks that the summary is the only thing printed. That
    // is why the stream is emptied before each further command.
    auto summary = nlohmann::json::parse(out.str());
    EXPECT_EQ(summary["command"], "pair");
    EXPECT_EQ(summary["paired"], 3);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["counts"]["paired"], 3);
    EXPECT_EQ(summary["counts"]["refused"], 2);
    // Three successful pairings and two busy answers make five connections, so a refused PC
    // connects again for its next attempt.
    EXPECT_EQ(pair_connections.load(), 5u);
    for (std::string id : {"pc-001", "pc-002", "pc-003"}) EXPECT_TRUE(has_pc_credentials(root / "state" / id)) << id;

    // Pairing again finds them paired and connects nowhere.
    out.str("");
    EXPECT_EQ(pair_command(*pair, out, err), 0) << err.str();
    EXPECT_EQ(nlohmann::json::parse(out.str())["counts"]["already_paired"], 3);
    EXPECT_EQ(pair_connections.load(), 5u);

    // A wrong code pairs nothing and says why.
    auto wrong = options_of(args_of({"pair", "--hub", pair_address, "--state-dir", state_dir, "--code", "111111",
                                     "--first", "4"}));
    ASSERT_TRUE(wrong);
    out.str("");
    err.str("");
    EXPECT_EQ(pair_command(*wrong, out, err), 1);
    EXPECT_NE(err.str().find("pc-004: the hub's authority is not tagged with this code"), std::string::npos) << err.str();
    EXPECT_FALSE(std::filesystem::exists(root / "state" / "pc-004"));

    // The paired PCs run, raise and lower their hands on a schedule, and
    // close cleanly when the duration is over.
    testing::Mailbox<HandLog> logs;
    // The log box is declared before the server whose handler refers to it, so it is destroyed
    // after the server.
    testing::WsTestServer agent_hub(lab.server_tls,
                                    [&](ServerSocket& socket, const testing::Upgrade&) { return record_hands(socket, logs); });
    auto run = options_of(args_of({"run", "--hub", "127.0.0.1:" + std::to_string(agent_hub.port()), "--state-dir",
                                   state_dir, "--count", "3", "--events", events, "--duration", "1", "--hand-every",
                                   "150", "--hand-note", "help", "--state-every", "100"}));
    ASSERT_TRUE(run) << run.error().full_text();
    out.str("");
    EXPECT_EQ(run_command(*run, out, err), 0) << err.str();
    summary = nlohmann::json::parse(out.str());
    EXPECT_EQ(summary["command"], "run");
    EXPECT_EQ(summary["pcs"], 3);
    EXPECT_EQ(summary["counts"]["connected"], 3);
    EXPECT_EQ(summary["counts"]["closed"], 3);
    EXPECT_GE(summary["seconds"].get<double>(), 1.0);
    auto got = logs.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& log : got) {
        SCOPED_TRACE(log.id);
        EXPECT_EQ(log.close_code, 1000u);
        EXPECT_GE(log.pictures, 1u);
        EXPECT_EQ(log.odd_pictures, 0u);
        ASSERT_GE(log.hands.size(), 2u);
        // Entries must alternate from a raise: 0 is "raised:help", 1 is "lowered", 2 is
        // "raised:help" again. The run may end with the hand up or down, so the last entry can be
        // either.
        for (std::size_t i = 0; i < log.hands.size(); ++i)
            EXPECT_EQ(log.hands[i], i % 2 == 0 ? "raised:help" : "lowered");
    }
    std::filesystem::remove_all(root);
}

// The program itself, as a child process: its standard input takes hands and
// "stop", which ends the run long before --duration.
TEST(Commands, ProgramTakesHandsAndStopFromItsInput) {
    const auto root = std::filesystem::path(::testing::TempDir()) / ("program-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto lab = testing::TestLab::make();
    // The credentials come straight from the lab, with no pairing. The root folder isn't created
    // here, so saving them must make the whole path, and the events file relies on that folder
    // too.
    for (std::string id : {"pc-001", "pc-002"}) ASSERT_TRUE(save_pc_credentials(root / "state" / id, lab.admit(id)));
    testing::Mailbox<HandLog> logs;
    testing::WsTestServer agent_hub(lab.server_tls,
                                    [&](ServerSocket& socket, const testing::Upgrade&) { return record_hands(socket, logs); });
    const std::string hub = "127.0.0.1:" + std::to_string(agent_hub.port());
    const std::string state_dir = (root / "state").string();
    const std::string events = (root / "events.jsonl").string();
    std::vector<std::string> args = {KIV_SIM_AGENT_PROGRAM, "run", "--hub", hub, "--state-dir", state_dir, "--count", "2",
                                     "--events", events, "--duration", "120", "--stdin-commands"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // child is started. The list has to end in a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order they were added. The child drops its copies of
    // the test's two pipe ends; the test likewise closes the child's ends after the spawn, since
    // an open write end on its own side would keep the read loop below from reaching the end of
    // the output.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);

    // ASSERT_EQ needs a function that returns void, and a failure here leaves only this lambda,
    // not the test.
    auto type = [&](std::string_view line) { ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size())); };
    // Opens the file afresh on each poll. While it doesn't exist yet nothing is read and the count
    // is 0. The search text has no space after the colon, so it relies on the events being written
    // as compact JSON.
    auto connected = [&] {
        std::ifstream in(events);
        unsigned count = 0;
        for (std::string line; std::getline(in, line);) count += line.find("\"event\":\"connected\"") != std::string::npos;
        return count;
    };
    // The events file is how a script learns that the PCs are up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connected() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(connected(), 2u);
    type("raise pc-002 the printer is out of paper\n");
    // There is no "wave" command. The line must leave no trace in the hands and must not end the
    // run, as the commands after it still have to work.
    type("wave all\n");
    type("lower all\n");
    type("stop\n");

    std::string printed;
    char buffer[4096];
    // Reads until the child exits and its end of the pipe closes. This comes before waitpid so
    // that a full pipe can't block the child, and the child's input stays open meanwhile, so it is
    // "stop" and not the end of input that ends the run.
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto summary = nlohmann::json::parse(printed);
    EXPECT_EQ(summary["counts"]["connected"], 2);
    EXPECT_LT(summary["seconds"].get<double>(), 60.0);
    auto got = logs.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // Logs arrive in the order the connections ended, which isn't fixed, so they are sorted to
    // make the first one pc-001.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // Lowering on demand is sent whether or not the hand was up.
    EXPECT_EQ(got[0].hands, (std::vector<std::string>{"lowered"}));
    // Everything after the PC's id is the note, spaces included. "lower all" then reaches this PC
    // as well as pc-001.
    EXPECT_EQ(got[1].hands, (std::vector<std::string>{"raised:the printer is out of paper", "lowered"}));
    EXPECT_EQ(got[0].close_code, 1000u);
    EXPECT_EQ(got[1].close_code, 1000u);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kiv::sim_agent
