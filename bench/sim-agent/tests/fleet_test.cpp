// Simulated PCs in-process against a stand-in for the hub's "/agent" (real
// TLS 1.3 with the lab's certificates, real WebSocket): what they send, how
// they answer commands, follow the watch, come back after a drop and end.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "ws_test_server.hpp"

namespace kiv::sim_agent {
namespace {

namespace asio = boost::asio;
using protocol::AgentMessage;
using protocol::HubMessage;
using testing::Frame;
using testing::ServerSocket;
using Clock = std::chrono::steady_clock;

// The hub side passes this wait to read_frame. next_message passes it afresh for every frame it
// reads, so waiting for one particular message can take longer than ten seconds when other frames
// keep arriving.
constexpr auto frame_wait = std::chrono::seconds(10);

// Unix time in milliseconds from the system clock, because the tests compare it with the time
// stamps inside pictures. Deadlines use the steady clock instead, which a change of the system
// time cannot move.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string hub_text(HubMessage message) { return protocol::serialize_hub_message(message); }

// Stamps the command with the time of the call, so build it just before sending. The id comes back
// in the PC's ack and in its "received" event line, which is how the tests match an answer to its
// command.
HubMessage command(std::string id, protocol::Action action) {
    return HubMessage{HubMessage::Command{protocol::AgentCommand{std::move(id), wall_ms(), std::move(action)}}};
}

// The door of the PC listener as the hub keeps it: "/agent", no Origin, a
// client certificate.
unsigned agent_door(const testing::Upgrade& upgrade) {
    // Zero lets the upgrade through and any other value is the HTTP status of the refusal.
    // Handlers behind this door may dereference upgrade.client_certificate without a check,
    // because an upgrade without one has already been answered with 403.
    return upgrade.target == "/agent" && !upgrade.has_origin && upgrade.client_certificate ? 0 : 403;
}

// Gives each test a directory of its own with the PCs' credential folders under "state" and the
// events file beside it, plus the helpers that fill and read them.
class FleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. The name of a parameterised test
        // contains a slash, as in "FirstStateAfterAReconnection/keeps_its_lock", so the path gains
        // a level and create_directories has to make the parent too.
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("fleet-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an aborted run with the same process id would bring old credentials
        // and old event lines into this test.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Goes through the program's own parse_options rather than filling SimOptions by hand, so the
    // tests also depend on the real option names. The extra arguments follow the common ones.
    SimOptions options_for(std::uint16_t port, unsigned count, std::vector<std::string_view> extra = {}) {
        // The argument list holds string_views, so each computed text needs a named string that
        // lives until parse_options has read it. A view of a temporary would dangle at the end of
        // its statement.
        const std::string port_text = "127.0.0.1:" + std::to_string(port);
        const std::string state_dir = (root_ / "state").string();
        const std::string events = (root_ / "events.jsonl").string();
        const std::string count_text = std::to_string(count);
        const std::string picture = picture_path();
        std::vector<std::string_view> args = {"run",     "--hub",      port_text, "--state-dir", state_dir,
                                              "--count", count_text, "--events", events,        "--picture",
                                              picture};
        args.insert(args.end(), extra.begin(), extra.end());
        auto options = parse_options(args);
        // ASSERT_TRUE cannot be used in a function that returns a value, as it expands to a plain
        // return. The error text is evaluated only when the check fails.
        EXPECT_TRUE(options) << options.error().full_text();
        return *options;
    }

    // Each PC gets a certificate of the lab, in the folder layout the
    // program reads, as pairing would leave it.
    void admit_all(const testing::TestLab& lab, const SimOptions& options) {
        // The ids count up from options.first: with the default base and first number, a count of
        // 3 gives pc-001, pc-002 and pc-003. A failed ASSERT leaves only this helper, and it is
        // the caller's own check of Fleet::make that then stops the test.
        for (unsigned i = 0; i < options.count; ++i) {
            const auto id = pc_id(options.base, options.first + i);
            ASSERT_TRUE(save_pc_credentials(pc_folder(options.state_dir, id), lab.admit(id)));
        }
    }

    // Call it once the fleet has ended: a line still being written would make json::parse throw. A
    // missing file gives an empty list.
    std::vector<nlohmann::json> event_lines() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(root_ / "events.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    static std::string picture_path() { return std::string(KIV_SIM_AGENT_TEST_DATA) + "/tiny.png"; }

    std::filesystem::path root_;
};

// Reads text frames until one parses as an agent message the test wants.
asio::awaitable<std::optional<AgentMessage>> next_message(ServerSocket& socket, std::vector<Frame>* binary = nullptr) {
    // Text that does not parse is skipped and the loop goes on. An empty result therefore means
    // that read_frame delivered no further frame, not that a bad message came in.
    for (;;) {
        auto frame = co_await testing::read_frame(socket, frame_wait);
        if (!frame) co_return std::nullopt;
        if (!frame->text) {
            // Without a list the binary frames are dropped. lock_and_watch passes one to catch
            // pictures that arrive before it has asked for them.
            if (binary) binary->push_back(*frame);
            continue;
        }
        auto message = protocol::parse_agent_message(frame->data);
        if (message) co_return *message;
    }
}

// The hub's half of the opening: the first message that parses must be the hello, and only then
// does the welcome go out. On an empty result the handlers return and so give up the connection.
asio::awaitable<std::optional<AgentMessage::Hello>> greet(ServerSocket& socket) {
    auto first = co_await next_message(socket);
    if (!first || !std::holds_alternative<AgentMessage::Hello>(first->value)) co_return std::nullopt;
    const std::string welcome = hub_text(HubMessage{HubMessage::Welcome{1, "Test Lab", wall_ms()}});
    if (!co_await testing::write_text(socket, welcome)) co_return std::nullopt;
    co_return std::get<AgentMessage::Hello>(first->value);
}

// What the hub saw on one connection. The handler only collects and the test body judges, since
// the ASSERT macros contain a plain return, which a coroutine may not have.
struct LockRecord {
    std::string id;
    std::vector<std::string> features;
    bool had_mac = false;
    std::string certificate_fingerprint;
    // Stays empty when the message after the welcome is not a state, so that case cannot pass for
    // "unlocked".
    std::optional<bool> first_locked;
    // Empty when no ack arrived, which is the expected result for a PC told never to answer.
    std::optional<protocol::CommandAck> ack;
    // The lock flag of each state read after the command was sent, in order of arrival. States
    // sent before the PC handled the command can be among them, so only the last entry is
    // compared.
    std::vector<bool> locked_after_command;
    std::vector<Frame> early_pictures;
    std::vector<Frame> pictures;
    // Lower bound for the time stamps in the pictures.
    std::uint64_t watch_sent_at = 0;
};

// The hub's script for one PC: greet it, note its first state, lock it, watch it until two
// pictures have come, end the watch, hand over the record and close. If the greeting fails no
// record is put, and the test then falls short of its three.
asio::awaitable<void> lock_and_watch(ServerSocket& socket, const testing::Upgrade& upgrade,
                                     testing::Mailbox<LockRecord>& records) {
    LockRecord record;
    auto hello = co_await greet(socket);
    if (!hello) co_return;
    record.id = hello->device.id;
    record.features = hello->features;
    record.had_mac = hello->device.mac.has_value();
    record.certificate_fingerprint = security::cert_fingerprint(*upgrade.client_certificate);
    auto first = co_await next_message(socket, &record.early_pictures);
    if (first && std::holds_alternative<AgentMessage::State>(first->value))
        record.first_locked = std::get<AgentMessage::State>(first->value).state.locked;

    // The PC's id is part of the command id, so an ack that reached the hub over another PC's
    // connection would show up as a wrong id.
    std::string text = hub_text(command("lock-" + record.id, protocol::Action{protocol::Action::Lock{"Eyes front", false}}));
    co_await testing::write_text(socket, text);
    // Until the answer and a state after it, or three states without one.
    unsigned states_after_ack = 0;
    // With a state every 50 ms, one may slip in before the ack. The sequence unlocked state, ack,
    // locked state gives {false, true} and ends the loop on the second state, as only that one
    // follows the ack. A PC that never answers leaves after three states.
    while (states_after_ack < 1 && record.locked_after_command.size() < 3) {
        auto message = co_await next_message(socket, &record.early_pictures);
        if (!message) break;
        if (auto* ack = std::get_if<AgentMessage::Ack>(&message->value)) record.ack = ack->ack;
        if (auto* state = std::get_if<AgentMessage::State>(&message->value)) {
            record.locked_after_command.push_back(state->state.locked);
            if (record.ack) ++states_after_ack;
        }
    }

    // Taken before the watch is written, so no picture made for this watch can carry an earlier
    // time.
    record.watch_sent_at = wall_ms();
    // 320 is the picture width asked for, which the test reads back from bytes 10 and 11 of each
    // picture.
    text = hub_text(HubMessage{HubMessage::Watch{protocol::ThumbnailWatch{50, 320}, false, false}});
    co_await testing::write_text(socket, text);
    // The periodic states keep arriving between the pictures, so text frames are passed over and
    // do not count towards the two.
    while (record.pictures.size() < 2) {
        auto frame = co_await testing::read_frame(socket, frame_wait);
        if (!frame) break;
        if (!frame->text) record.pictures.push_back(*frame);
    }
    // A watch without thumbnails ends the pictures. It is also the third message that the test
    // expects among the PC's "received" events, after the lock and the first watch.
    text = hub_text(HubMessage{HubMessage::Watch{std::nullopt, false, false}});
    co_await testing::write_text(socket, text);
    // Handed over before the close, so the test gets the record even if closing takes a while.
    records.put(std::move(record));
    co_await testing::close_socket(socket);
}

// Runs three PCs with three ways of answering a lock, then checks the same run from both sides:
// the records the hub collected and the event lines the PCs wrote.
TEST_F(FleetTest, PcsAnswerByTheirBehaviourAndFollowTheWatch) {
    const auto lab = testing::TestLab::make();
    // Declared before the hub because the handler refers to it: locals are destroyed in reverse
    // order, so the mailbox outlives the server that uses it.
    testing::Mailbox<LockRecord> records;
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade& upgrade) { return lock_and_watch(socket, upgrade, records); },
        agent_door);
    // The shares are spread over the PCs in id order. Of three PCs, 34% is 1.02 and 33% is 0.99,
    // about one each: pc-001 fails with "nope", pc-002 never answers and pc-003, left without a
    // rule, accepts.
    const auto options = options_for(hub.port(), 3,
                                     {"--ack", "34%:fail:nope", "--ack", "33%:never", "--state-every", "50",
                                      "--without-mac", "--features", "web,files"});
    admit_all(lab, options);
    auto events = EventLog::open(options.events_file);
    ASSERT_TRUE(events);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    const std::uint64_t started_ms = wall_ms();
    (*fleet)->start();

    auto got = records.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    // Without --reconnect every PC ends once the hub closed its connection.
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));
    // The PCs connect side by side and their records arrive in any order. Sorting by id lines them
    // up with the expected list below.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    const std::vector<char> picture_file = [] {
        std::ifstream in(picture_path(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }();
    struct Expect {
        std::string id;
        std::optional<protocol::CommandAck> ack;
        bool locked_at_end;
    };
    // A PC counts as locked only after a positive ack. One that refuses or stays silent must go on
    // reporting itself unlocked.
    const std::vector<Expect> expected = {
        {"pc-001", protocol::CommandAck{"lock-pc-001", false, std::string("nope")}, false},
        {"pc-002", std::nullopt, false},
        {"pc-003", protocol::CommandAck{"lock-pc-003", true, std::nullopt}, true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const auto& r = got[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(r.id, e.id);
        EXPECT_EQ(r.features, (std::vector<std::string>{"web", "files"}));
        EXPECT_FALSE(r.had_mac);
        // Each PC presents its own certificate.
        auto folder = load_pc_credentials(pc_folder(options.state_dir, e.id));
        ASSERT_TRUE(folder);
        // Compares the certificate the hub saw in the TLS handshake with the one in this PC's
        // folder, so two PCs sharing one connection setup would be noticed.
        EXPECT_EQ(r.certificate_fingerprint, security::cert_fingerprint(*security::load_certificate_pem(folder->cert_pem)));
        // An empty optional is not equal to false, so a missing first state fails here as well.
        EXPECT_EQ(r.first_locked, false);
        EXPECT_EQ(r.ack, e.ack);
        ASSERT_FALSE(r.locked_after_command.empty());
        EXPECT_EQ(r.locked_after_command.back(), e.locked_at_end);
        // Pictures only once watched, with the asked width and the file's bytes.
        EXPECT_TRUE(r.early_pictures.empty());
        ASSERT_EQ(r.pictures.size(), 2u);
        for (const auto& picture : r.pictures) {
            const auto& b = picture.data;
            // A picture frame is a header of 15 bytes followed by the unchanged image file. The
            // size is asserted first because the checks below index into the header.
            ASSERT_EQ(b.size(), 15 + picture_file.size());
            EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x54);
            EXPECT_EQ(b[1], 1);
            std::uint64_t taken_at = 0;
            // The time is big-endian in bytes 2 to 9. The cast matters because char may be signed:
            // a byte of 0xC8 would become -56 and set all the higher bits in the OR.
            for (int k = 2; k < 10; ++k) taken_at = (taken_at << 8) | static_cast<unsigned char>(b[k]);
            EXPECT_GE(taken_at, r.watch_sent_at);
            EXPECT_LE(taken_at, wall_ms());
            // Two bytes, high one first: 320 is 0x01 0x40, that is 256 + 64. The height of 200 in
            // the next two bytes is 0x00 0xC8.
            EXPECT_EQ((static_cast<unsigned char>(b[10]) << 8) | static_cast<unsigned char>(b[11]), 320);
            EXPECT_EQ((static_cast<unsigned char>(b[12]) << 8) | static_cast<unsigned char>(b[13]), 200);
            EXPECT_EQ(b[14], 3);
            EXPECT_TRUE(std::equal(picture_file.begin(), picture_file.end(), b.begin() + 15));
        }
    }
    EXPECT_GE(started_ms, 1u);

    // The events file: one JSON line per event, in monotonic time order.
    const auto lines = event_lines();
    // Counts by PC id and event name. Looking up an event that never happened creates a zero,
    // which the checks for absent events below rely on.
    std::map<std::string, std::map<std::string, int>> per_pc;
    std::uint64_t last_us = 0;
    for (const auto& line : lines) {
        ASSERT_TRUE(line.contains("t_us") && line.contains("pc") && line.contains("event")) << line.dump();
        // Equal times are allowed, as two events can fall into the same microsecond.
        EXPECT_GE(line["t_us"].get<std::uint64_t>(), last_us);
        last_us = line["t_us"].get<std::uint64_t>();
        ++per_pc[line["pc"].get<std::string>()][line["event"].get<std::string>()];
    }
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        auto& seen = per_pc[e.id];
        EXPECT_EQ(seen["hello_sent"], 1);
        EXPECT_EQ(seen["connected"], 1);
        EXPECT_EQ(seen["closed"], 1);
        // Each PC got one command, so exactly one of ack_sent and ack_withheld is 1 and the other
        // is 0.
        EXPECT_EQ(seen["ack_sent"], e.ack ? 1 : 0);
        EXPECT_EQ(seen["ack_withheld"], e.ack ? 0 : 1);
        // A lower bound only, since more pictures may leave between the second one the hub read
        // and the end of the watch.
        EXPECT_GE(seen["thumbnail_sent"], 2);
        EXPECT_GE(seen["received"], 3);  // command, two watches
    }
    // The argument adds members to the summary, while the counts cover the whole fleet: one
    // connection for each of the three PCs makes 3.
    const auto summary = nlohmann::json::parse((*events)->summary_line({{"pcs", 3}}));
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["counts"]["connected"], 3);
}

struct ReconnectCase {
    std::string name;
    // Views are enough here because the cases below use string literals, which live as long as the
    // program.
    std::vector<std::string_view> options;
    bool first_state_locked_again;
};

// Without this gtest would print the struct's raw bytes as the parameter. It is found by
// argument-dependent lookup, so it must stay in the namespace of the type.
void PrintTo(const ReconnectCase& c, std::ostream* out) { *out << c.name; }

class ReconnectTest : public FleetTest, public ::testing::WithParamInterface<ReconnectCase> {};

// The first connection locks the PC and drops it, the next one notes the first state the PC
// reports. The option under test decides whether the lock outlives the drop.
TEST_P(ReconnectTest, FirstStateAfterAReconnection) {
    const auto lab = testing::TestLab::make();
    std::atomic<unsigned> connections{0};
    testing::Mailbox<std::optional<bool>> second_first_state;
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade&) -> asio::awaitable<void> {
            // Fixed on entry, so each handler knows its own place: 0 is the connection that gets
            // locked, any later one is a reconnection.
            const unsigned n = connections++;
            if (!co_await greet(socket)) co_return;
            // On the first connection this takes the opening state out of the way, so that the two
            // messages read after the command are the ack and the state that follows it.
            auto first = co_await next_message(socket);
            if (n == 0) {
                // The blank form of the lock, without a message, must set the same locked flag as
                // the form with one.
                std::string text = hub_text(command("c1", protocol::Action{protocol::Action::Lock{std::nullopt, true}}));
                co_await testing::write_text(socket, text);
                // The ack, then the state that follows it; then drop the PC.
                for (int i = 0; i < 2; ++i) co_await next_message(socket);
                co_await testing::close_socket(socket);
                co_return;
            }
            std::optional<bool> locked;
            if (first && std::holds_alternative<AgentMessage::State>(first->value))
                locked = std::get<AgentMessage::State>(first->value).state.locked;
            // Runs for every later connection, as the PC keeps coming back until it is stopped.
            // The test looks at the first entry only.
            second_first_state.put(locked);
            co_await testing::close_socket(socket);
        },
        agent_door);
    auto args = GetParam().options;
    // The handler counts messages after the command, and a periodic state in between would take
    // the place of the ack or of the state after it, hence the interval of 0.
    args.insert(args.end(), {"--reconnect", "--state-every", "0"});
    const auto options = options_for(hub.port(), 1, args);
    admit_all(lab, options);
    auto events = EventLog::open(options.events_file);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    auto got = second_first_state.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], GetParam().first_state_locked_again);
    (*fleet)->stop();
    // With --reconnect a closed connection does not end the PC, so only the stop before this line
    // lets the wait succeed.
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));
    EXPECT_GE((*events)->count("connected"), 2u);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReconnectTest,
                         ::testing::Values(ReconnectCase{"keeps_its_lock", {}, true},
                                           ReconnectCase{"comes_back_unlocked", {"--come-back-unlocked"}, false}),
                         [](const auto& info) { return info.param.name; });

// One way for the hub to turn a PC away, with the event the PC must log for it. The unused ways
// stay at false, 0 or an empty string.
struct RefusalCase {
    std::string name;
    bool wrong_authority;     // the PC belongs to another lab: its TLS handshake fails
    unsigned door_status;     // the upgrade refused with this status
    std::string reject;       // or the hello answered with this reject
    std::string event;
    bool ends_by_itself;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public FleetTest, public ::testing::WithParamInterface<RefusalCase> {};

// Waits for the event of the case, then checks whether the PC has given up or is still trying. No
// case gets as far as a welcome, so "connected" must never be logged.
TEST_P(RefusalTest, TheHubsAnswerEndsOrRetriesThePc) {
    const auto& c = GetParam();
    const auto lab = testing::TestLab::make();
    const auto other = testing::TestLab::make("Other Lab");
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade&) -> asio::awaitable<void> {
            auto first = co_await next_message(socket);
            if (!first) co_return;
            // The reject takes the place of the welcome, after the upgrade has already succeeded.
            std::string text = hub_text(HubMessage{HubMessage::Reject{c.reject}});
            co_await testing::write_text(socket, text);
            co_await testing::close_socket(socket);
        },
        [&](const testing::Upgrade&) { return c.door_status; });
    const auto options = options_for(hub.port(), 1);
    if (c.wrong_authority) {
        // These credentials agree with each other, so Fleet::make accepts them. The mismatch
        // appears only in the handshake, where the hub expects certificates of its own lab.
        ASSERT_TRUE(save_pc_credentials(pc_folder(options.state_dir, "pc-001"), other.admit("pc-001")));
    } else {
        admit_all(lab, options);
    }
    auto events = EventLog::open(options.events_file);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    // A failed handshake is tried again (the hub may be busy); an answer is not.
    ASSERT_TRUE((*events)->wait_for_count(c.event, c.ends_by_itself ? 1 : 2, Clock::now() + std::chrono::seconds(20)));
    // For a PC that retries the deadline is already now, so this only asks whether it has ended
    // and expects no.
    EXPECT_EQ((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(c.ends_by_itself ? 20 : 0)),
              c.ends_by_itself);
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ((*events)->count("connected"), 0u);
    for (const auto& line : event_lines()) {
        // Other events have no status or reason to compare, so only the lines of the awaited event
        // are checked.
        if (line["event"] != c.event) continue;
        if (c.door_status) {
            EXPECT_EQ(line["status"], c.door_status);
        }
        if (!c.reject.empty()) {
            EXPECT_EQ(line["reason"], c.reject);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"upgrade_refused", false, 403, "", "refused", true},
                      RefusalCase{"hello_rejected", false, 0, "this certificate belongs to another PC", "reject", true},
                      RefusalCase{"another_labs_authority", true, 0, "", "connect_failed", false}),
    [](const auto& info) { return info.param.name; });

// Two PCs, of which only pc-002 uses its hand, so the mailbox gets its two entries in a known
// order before the stop adds one close code per PC.
TEST_F(FleetTest, HandsOnDemandThenACleanStop) {
    const auto lab = testing::TestLab::make();
    testing::Mailbox<std::string> seen;
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade&) -> asio::awaitable<void> {
            if (!co_await greet(socket)) co_return;
            for (;;) {
                auto frame = co_await testing::read_frame(socket, std::chrono::seconds(20));
                if (!frame) break;
                auto message = protocol::parse_agent_message(frame->data);
                if (!message) continue;
                // A hand without a note would be recorded as "raised:-", which keeps it apart from
                // one with an empty note.
                if (auto* raised = std::get_if<AgentMessage::HandRaised>(&message->value))
                    seen.put("raised:" + raised->note.value_or("-"));
                if (std::holds_alternative<AgentMessage::HandLowered>(message->value)) seen.put("lowered");
            }
            // The PC closed with a close frame, not by dropping the socket.
            seen.put("close code " + std::to_string(static_cast<unsigned>(socket.reason().code)));
        },
        agent_door);
    const auto options = options_for(hub.port(), 2);
    admit_all(lab, options);
    auto events = EventLog::open(options.events_file);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet);
    EXPECT_EQ((*fleet)->ids(), (std::vector<std::string>{"pc-001", "pc-002"}));
    (*fleet)->start();
    // Both PCs must have their welcome first, so that the hand messages meet a handler already in
    // its reading loop rather than in greet, which takes the first message for the hello.
    ASSERT_TRUE((*events)->wait_for_count("connected", 2, Clock::now() + std::chrono::seconds(20)));
    (*fleet)->raise_hand("pc-002", std::string("I am stuck"));
    (*fleet)->lower_hand("pc-002");
    (*fleet)->raise_hand("pc-009", std::nullopt);  // no such PC: nothing
    // Both hand messages must have arrived before the stop, or the close codes could get ahead of
    // them in the list.
    ASSERT_EQ(seen.wait_for(2).size(), 2u);
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));
    // The mailbox keeps what was already waited for, so the first two entries appear again. The
    // two close codes are equal, which makes the order in which the PCs close irrelevant. 1000 is
    // WebSocket's normal closure.
    auto all = seen.wait_for(4);
    EXPECT_EQ(all, (std::vector<std::string>{"raised:I am stuck", "lowered", "close code 1000", "close code 1000"}));
    // Still one, although two hands were raised: the call for pc-009 leaves no event.
    EXPECT_EQ((*events)->count("hand_raised"), 1u);
    EXPECT_EQ((*events)->count("hand_lowered"), 1u);
}

// Follows a renewal through all its stages: an unasked certificate is turned down, a requested one
// is stored with its new key, and a fleet started afresh from the folder presents it.
TEST_F(FleetTest, RenewsItsCertificateWhenAsked) {
    const auto lab = testing::TestLab::make();
    testing::Mailbox<std::string> fingerprints;  // the certificate of each connection
    std::atomic<unsigned> connections{0};
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade& upgrade) -> asio::awaitable<void> {
            const unsigned n = connections++;
            // Put before the greeting, so the entries stand in order of connection whatever
            // happens afterwards.
            fingerprints.put(security::cert_fingerprint(*upgrade.client_certificate));
            auto hello = co_await greet(socket);
            if (!hello) co_return;
            // Only the first connection renews. The unasked certificate is issued by the right lab
            // for the right id, but for a key this PC did not make in answer to a request.
            if (n == 0) {
                // An unasked certificate first: the PC must not take it.
                std::string text = hub_text(HubMessage{HubMessage::Certificate{lab.admit(hello->device.id).cert_pem}});
                co_await testing::write_text(socket, text);
                text = hub_text(HubMessage{HubMessage::Renew{}});
                co_await testing::write_text(socket, text);
                // States may arrive between the request and the PC's answer, so everything but the
                // renew message is skipped.
                for (;;) {
                    auto message = co_await next_message(socket);
                    if (!message) co_return;
                    if (auto* renew = std::get_if<AgentMessage::Renew>(&message->value)) {
                        // The signing request brings only the public half of the new key. The
                        // private half stays with the PC, which is why the test looks for it in
                        // the folder.
                        auto cert = security::issue_pc_certificate(lab.ca, renew->csr_pem, hello->device.id);
                        if (!cert) co_return;
                        text = hub_text(HubMessage{HubMessage::Certificate{*cert}});
                        co_await testing::write_text(socket, text);
                        break;
                    }
                }
            }
            // Keep the connection until the PC has taken the certificate and the test drops it.
            while (co_await next_message(socket)) {
            }
        },
        agent_door);
    const auto options = options_for(hub.port(), 1, {"--reconnect"});
    admit_all(lab, options);
    const auto folder = pc_folder(options.state_dir, "pc-001");
    // Read before the start, as the renewal replaces the files in this folder.
    const auto before = *load_pc_credentials(folder);
    auto events = EventLog::open(options.events_file);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    ASSERT_TRUE((*events)->wait_for_count("renewed", 1, Clock::now() + std::chrono::seconds(20)));
    // Can be checked at once: the unasked certificate came earlier on the same connection, so it
    // was dealt with before the renewal finished.
    EXPECT_EQ((*events)->count("renew_failed"), 1u);  // the unasked one

    const auto after = load_pc_credentials(folder);
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_NE(after->cert_pem, before.cert_pem);
    EXPECT_NE(after->key_pem, before.key_pem);
    // The same authority signed both certificates, so this part of the folder must stay as it was.
    EXPECT_EQ(after->ca_pem, before.ca_pem);
    auto key = read_pc_key(after->key_pem);
    ASSERT_TRUE(key);
    // Certificate and key have to change together. This checks the pair on disk against each
    // other, against the PC's id and against the authority.
    EXPECT_TRUE(check_issued_certificate(after->cert_pem, *key, "pc-001", after->ca_pem));

    // The next connection presents the renewed certificate.
    (*fleet)->stop();
    ASSERT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));
    // Fleet::make reads the folders again, so this fleet knows the renewed certificate only from
    // disk. It goes on writing to the same event log.
    auto restarted = Fleet::make(options, *events);
    ASSERT_TRUE(restarted) << restarted.error().full_text();
    (*restarted)->start();
    auto seen = fingerprints.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[1], security::cert_fingerprint(*security::load_certificate_pem(after->cert_pem)));
}

// Tests of the console read the events file to see what reached a PC: a
// command's line carries the action's members, an input line its events.
TEST_F(FleetTest, ReceivedLinesCarryWhatArrivedAndStateCarriesTheAbilities) {
    using protocol::Action;
    using protocol::InputEvent;
    // A command to send and what its "received" line must show. The id is left out because it
    // follows from the position in the list.
    struct Case {
        Action action;
        nlohmann::json members;  // besides type and id
    };
    // One action type can appear under two names: Lock is "lock" or, with blank set, "blank", and
    // BlockSites with an empty list is "allow_sites". A lock without a message shows null rather
    // than dropping the member.
    const std::vector<Case> cases = {
        {Action{Action::Lock{std::string("Eyes on the board."), false}},
         {{"action", "lock"}, {"message", "Eyes on the board."}, {"blank", false}}},
        {Action{Action::Lock{std::nullopt, true}}, {{"action", "blank"}, {"message", nullptr}, {"blank", true}}},
        {Action{Action::Unlock{}}, {{"action", "unlock"}}},
        {Action{Action::Message{"Save your work."}}, {{"action", "message"}, {"text", "Save your work."}}},
        {Action{Action::OpenUrl{"https://example.com"}}, {{"action", "open_url"}, {"url", "https://example.com"}}},
        {Action{Action::Power{protocol::PowerAction::restart}}, {{"action", "restart"}, {"op", "restart"}}},
        {Action{Action::Internet{false}}, {{"action", "internet_off"}, {"on", false}}},
        {Action{Action::BlockSites{{"x.com", "y.org"}}},
         {{"action", "block_sites"}, {"sites", nlohmann::json::array({"x.com", "y.org"})}}},
        {Action{Action::BlockSites{}}, {{"action", "allow_sites"}, {"sites", nlohmann::json::array()}}},
    };
    const std::vector<InputEvent> input = {
        InputEvent{InputEvent::Move{0, 10000}},
        InputEvent{InputEvent::Button{protocol::MouseButton::left, true}},
        InputEvent{InputEvent::Wheel{0, -2400}},
        InputEvent{InputEvent::Key{"KeyA", false}},
    };
    const nlohmann::json input_seen = nlohmann::json::array({
        {{"kind", "move"}, {"x", 0}, {"y", 10000}},
        {{"kind", "button"}, {"button", "left"}, {"down", true}},
        {{"kind", "wheel"}, {"dx", 0}, {"dy", -2400}},
        {{"kind", "key"}, {"code", "KeyA"}, {"down", false}},
    });

    const auto lab = testing::TestLab::make();
    testing::Mailbox<protocol::AgentState> first_states;
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade&) -> asio::awaitable<void> {
            if (!co_await greet(socket)) co_return;
            auto first = co_await next_message(socket);
            if (first && std::holds_alternative<AgentMessage::State>(first->value))
                first_states.put(std::get<AgentMessage::State>(first->value).state);
            // Sent one after another without waiting for acks. A single connection keeps their
            // order, so case i has the id "c" + i and becomes received line i.
            for (std::size_t i = 0; i < cases.size(); ++i) {
                std::string text = hub_text(command("c" + std::to_string(i), cases[i].action));
                co_await testing::write_text(socket, text);
            }
            std::string text = hub_text(HubMessage{HubMessage::Input{input}});
            co_await testing::write_text(socket, text);
            // Reads on until the PC closes. Returning right after the last write could end the
            // connection while the PC is still working through the messages.
            while (co_await next_message(socket)) {
            }
        },
        agent_door);
    // Two abilities are switched on and user_admin is not mentioned, so the first state must show
    // the first two as true and the third as false.
    const auto options = options_for(hub.port(), 1, {"--can-control", "--student-app", "--state-every", "0"});
    admit_all(lab, options);
    auto events = EventLog::open(options.events_file);
    auto fleet = Fleet::make(options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();
    // One line per command plus one for the input message, whose four events share a line: nine
    // cases make ten.
    ASSERT_TRUE((*events)->wait_for_count("received", cases.size() + 1, Clock::now() + std::chrono::seconds(20)));
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));

    auto states = first_states.wait_for(1);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].can_control);
    EXPECT_TRUE(states[0].student_app);
    EXPECT_FALSE(states[0].user_admin);

    std::vector<nlohmann::json> received;
    // Taken by value so that time, PC and event name can be erased. What remains is compared as a
    // whole, so an unexpected extra member fails the test too.
    for (auto line : event_lines()) {
        if (line["event"] != "received") continue;
        for (const char* key : {"t_us", "pc", "event"}) line.erase(key);
        received.push_back(line);
    }
    // The exact count also shows that the welcome leaves no "received" line.
    ASSERT_EQ(received.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        nlohmann::json expected = cases[i].members;
        expected["type"] = "command";
        expected["id"] = "c" + std::to_string(i);
        EXPECT_EQ(received[i], expected);
    }
    EXPECT_EQ(received.back(), (nlohmann::json{{"type", "input"}, {"events", input_seen}}));
}

// Both failures come from Fleet::make, before any start, so no hub is running and the port number
// 1 is never used.
TEST_F(FleetTest, UnpairedPcsAreRefusedBeforeAnythingConnects) {
    const auto options = options_for(1, 2);
    const auto lab = testing::TestLab::make();
    // Only pc-001 is complete. The first attempt therefore gets past it and fails at pc-002, whose
    // folder does not exist yet.
    ASSERT_TRUE(save_pc_credentials(pc_folder(options.state_dir, "pc-001"), lab.admit("pc-001")));
    // pc-002's folder holds pc-001's certificate and another key.
    auto mixed = lab.admit("pc-002");
    mixed.cert_pem = lab.admit("pc-001").cert_pem;
    auto events = EventLog::open(std::nullopt);
    auto fleet = Fleet::make(options, *events);
    ASSERT_FALSE(fleet);
    EXPECT_EQ(fleet.error().full_text(),
              "PC pc-002 is not paired: could not read " + (root_ / "state" / "pc-002" / "key.pem").string() +
                  ": No such file or directory");
    // Now every file of pc-002 is present and readable, so the second attempt gets beyond the
    // missing file and fails on the contents.
    ASSERT_TRUE(save_pc_credentials(pc_folder(options.state_dir, "pc-002"), mixed));
    fleet = Fleet::make(options, *events);
    ASSERT_FALSE(fleet);
    // The certificate is wrong in two ways, by its id and by its key. The expected text names the
    // key, so this also pins down which of the two is reported.
    EXPECT_EQ(fleet.error().full_text(), "PC pc-002: the issued certificate does not carry this PC's key");
}

}  // namespace
}  // namespace kiv::sim_agent
