// The agent link's parts against a real hub.db: admitting PCs, sending one
// command, the fan-out with its bookkeeping, the outbound task, the wanted
// locks and internet rules, the relock tasks and thumbnails.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/agent_outbound.hpp"
#include "kiv/hub/agents/agent_thumbnail.hpp"
#include "kiv/hub/agents/command_fanout.hpp"
#include "kiv/hub/agents/command_table.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/agents/relock.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/core/wanted_state.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/security/fingerprint.hpp"

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
using testing::AckPlan;
using testing::TempDir;
using protocol::Action;
namespace asio = boost::asio;

// Checks the hub's dealings with its PCs by what they leave behind: database rows, in-memory maps,
// audit rows, console events and the texts written to a recording socket. The command tests attach
// fake PCs whose coroutines take messages from a queue and answer by an AckPlan, while the code
// under test runs to its end through the test runtime. The outbound tests start the writing task
// on its own strand and wait for a known number of writes between changes, because a watch cell
// holds just its latest value and a faster test could skip a version. Queues and sessions are
// ended before the runtime goes, so that no coroutine is left waiting on them.
std::string flip_signature_byte(const std::string& csr_pem) {
    // The memory BIO reads straight from the string's buffer without copying it, so csr_pem has to
    // stay alive until BIO_free.
    BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // A null pointer makes i2d_X509_REQ allocate the buffer itself, which is why it is given back
    // with OPENSSL_free. With a non-null pointer OpenSSL would write into that memory and move the
    // pointer past the end.
    unsigned char* der = nullptr;
    const int len = i2d_X509_REQ(req, &der);
    X509_REQ_free(req);
    std::vector<unsigned char> bytes(der, der + len);
    OPENSSL_free(der);
    // The signature is the last field of a certificate request, so the third byte from the end
    // belongs to its value. No DER tag or length changes, so the request still parses and fails at
    // the signature check, not earlier.
    bytes[bytes.size() - 3] ^= 0x01;  // inside the signature's last integer
    BIO* out = BIO_new(BIO_s_mem());
    // The changed bytes are wrapped as they are instead of going through an X509_REQ again. The
    // label has to be this one for the PEM reader to accept the block as a request.
    PEM_write_bio(out, "CERTIFICATE REQUEST", "", bytes.data(), static_cast<long>(bytes.size()));
    return testing::bio_text(out);
}

// Returns the first column of the first row, or -1 when the statement can't be prepared or yields
// no row. A mistake in the SQL thus can't pass for the count of 0 that several tests expect.
std::int64_t count_rows(Hub& hub, std::string_view sql) {
    auto lock = hub.store->lock();
    auto stmt = lock->prepare(sql);
    if (!stmt) return -1;
    auto row = stmt->step();
    return row && *row ? stmt->column_int(0) : -1;
}

// One row of the devices table as stored. The optional fields keep NULL apart from an empty text,
// and both times are in the hub clock's milliseconds.
struct DeviceRow {
    std::string hostname;
    std::optional<std::string> mac, hardware;
    std::int64_t first_seen = 0, last_seen = 0;
};

DeviceRow device_row(Hub& hub, const std::string& id) {
    // The lock is declared before the statement, so on return the statement is destroyed first,
    // while the store is still held.
    auto lock = hub.store->lock();
    auto stmt = lock->prepare("SELECT hostname, mac, hardware, first_seen, last_seen FROM devices WHERE id = ?1");
    stmt->bind(1, std::string_view(id));
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return {stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2), stmt->column_int(3),
            stmt->column_int(4)};
}

// The signature has to be checked before anything is stored: a refused request may leave neither a
// row in the two tables nor an entry in the map.
TEST(AdmitPc, BrokenSignatureWritesNothing) {
    TempDir dir;
    auto hub = testing::open_test_hub(dir.path());
    auto key = testing::make_pc_key("pc-01");
    auto admitted = admit_pc(*hub, testing::pc_info("pc-01"), flip_signature_byte(key.csr_pem));
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().full_text(),
              "could not sign the certificate request: certificate error: Invalid CSR signature");
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM certs"), 0);
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM devices"), 0);
    // The callback returns the map by value, so the test looks at a copy and holds nothing of the
    // shared state while it checks.
    const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
    EXPECT_TRUE(devices_now.empty());
}

TEST(AdmitPc, ReadmissionRevokesTheOldCertificateAndKeepsMacAndHardware) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>();
    auto hub = testing::open_test_hub(dir.path(), 5s, clock);
    // Subscribing before the first admission puts the events of both admissions in this one
    // receiver, to be counted at the end.
    auto events = hub->events->subscribe();

    auto first = testing::pc_info("pc-01");
    first.mac = "aa:bb:cc:dd:ee:ff";
    // The third value is left out on purpose: it has to come back as "serial":null in the stored
    // JSON, not as a missing key.
    first.hardware = protocol::Hardware{"Lenovo", "ThinkCentre", std::nullopt};
    ASSERT_TRUE(admit_pc(*hub, first, testing::make_pc_key("pc-01").csr_pem));
    // The manual clock stands still until the test moves it, so reading it after the admission
    // still gives the time that was stored.
    const auto first_seen = static_cast<std::int64_t>(clock->now_ms());

    // The step tells the two times apart: with a first admission at t, the row must end with
    // first_seen t and last_seen t + 60000.
    clock->advance_ms(60'000);
    // This request sets just a new hostname. The row must take that name and still hold the mac
    // and hardware given by the first request.
    auto second = testing::pc_info("pc-01");
    second.hostname = "renamed";
    auto again = admit_pc(*hub, second, testing::make_pc_key("pc-01").csr_pem);
    ASSERT_TRUE(again) << again.error().full_text();

    // Exactly one revoked and one valid certificate: the new admission adds its own row and marks
    // the older one, which stays in the table.
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM certs WHERE device_id = 'pc-01' AND revoked = 1"), 1);
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM certs WHERE device_id = 'pc-01' AND revoked = 0"), 1);
    auto der = security::load_certificate_pem(*again);
    ASSERT_TRUE(der);
    // The outer check covers the lookup itself, the inner one whether a PC was found. The new
    // certificate must lead to the PC by its fingerprint, since that is how a connection is
    // matched to a device.
    auto found = device_for_cert(*hub->store, security::cert_fingerprint(*der));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, "pc-01");

    const auto row = device_row(*hub, "pc-01");
    EXPECT_EQ(row.hostname, "renamed");
    EXPECT_EQ(row.mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(row.hardware, R"({"maker":"Lenovo","model":"ThinkCentre","serial":null})");
    EXPECT_EQ(row.first_seen, first_seen);
    EXPECT_EQ(row.last_seen, first_seen + 60'000);

    // Only the first admission was news for the consoles.
    int device_events = 0;
    while (auto item = events->try_recv()) {
        auto* event = std::get_if<protocol::ConsoleEvent>(&*item);
        if (event && std::holds_alternative<protocol::ConsoleEvent::Device>(event->value)) {
            ++device_events;
            // Admission makes a PC known but doesn't connect it, so the event has to show it as
            // offline.
            EXPECT_EQ(std::get<protocol::ConsoleEvent::Device>(event->value).device.presence,
                      protocol::Presence::offline);
        }
    }
    EXPECT_EQ(device_events, 1);
}

// The certificate and the devices row commit together: when the row cannot
// be written, no certificate of the PC is left either.
TEST(AdmitPc, AFailedDevicesRowLeavesNoCertificate) {
    TempDir dir;
    auto hub = testing::open_test_hub(dir.path());
    {
        // The inner block gives the store lock back before admit_pc runs, which has to write to
        // the same store. The trigger then makes the insert into devices fail with an SQL error
        // while the rest of the database works as usual.
        auto lock = hub->store->lock();
        auto stmt = lock->prepare(
            "CREATE TRIGGER refuse_devices BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->run());
    }
    auto admitted = admit_pc(*hub, testing::pc_info("pc-01"), testing::make_pc_key("pc-01").csr_pem);
    ASSERT_FALSE(admitted);
    // rfind with position 0 tests for a prefix. What follows the prefix comes from the database
    // layer, so it is printed on failure but not compared.
    EXPECT_EQ(admitted.error().full_text().rfind("could not save the PC: ", 0), 0u) << admitted.error().full_text();
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM certs"), 0);
    EXPECT_EQ(count_rows(*hub, "SELECT count(*) FROM devices"), 0);
    // The map has to stay in step with the database: an entry here would show consoles a PC that
    // has no row.
    EXPECT_TRUE(hub->devices.read([](const DeviceMap& devices) { return devices.empty(); }));
}

// Reads the mac from the in-memory record, as opposed to device_row, which reads the database. An
// unknown PC fails the test and gives nullopt, so the caller goes on without a dangling iterator.
std::optional<std::string> map_mac(Hub& hub, const std::string& id) {
    const auto devices_now = hub.devices.read([](const DeviceMap& map) { return map; });
    auto it = devices_now.find(id);
    EXPECT_NE(it, devices_now.end()) << id;
    return it == devices_now.end() ? std::nullopt : it->second.mac;
}

// The MAC text wake-on-LAN needs: from the admission, then from each hello
// that carries one, else the one known before; in the map and in hub.db.
TEST(RegisterPc, MacFromAdmissionAndHelloKeptWhenAbsent) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path());
    auto admitted_info = testing::pc_info("pc-01");
    admitted_info.mac = "02:00:00:00:00:01";
    auto cert = admit_pc(*hub, admitted_info, testing::make_pc_key("pc-01").csr_pem);
    ASSERT_TRUE(cert) << cert.error().full_text();
    EXPECT_EQ(map_mac(*hub, "pc-01"), "02:00:00:00:00:01");
    // register_pc is given the fingerprint of the admitted certificate, so the admission has to
    // come first.
    const auto fingerprint = security::cert_fingerprint(*security::load_certificate_pem(*cert));

    struct Case {
        std::string name;
        std::optional<std::string> hello_mac;
        std::string expected;
    };
    // The cases run in order against one hub and build on each other: the third expects the
    // address ending in 2a only because the second reported it. Reordering them changes the
    // expected values.
    const std::vector<Case> cases = {
        {"hello without a mac keeps the admitted one", std::nullopt, "02:00:00:00:00:01"},
        {"hello with a new mac replaces it", "02:00:00:00:00:2a", "02:00:00:00:00:2a"},
        {"a later hello without one keeps the reported one", std::nullopt, "02:00:00:00:00:2a"},
    };
    for (const auto& c : cases) {
        auto info = testing::pc_info("pc-01");
        info.mac = c.hello_mac;
        // Every round registers the same PC again with fresh channels, as a reconnecting PC would.
        // The address therefore has to be carried over from the earlier record.
        AgentChannels channels{std::make_shared<AgentQueue>(runtime.executor(), agent_queue_capacity),
                               std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt),
                               std::make_shared<WatchSender<std::optional<PresentationForPc>>>(std::nullopt)};
        auto conn = register_pc(*hub, info, channels, boost::asio::ip::make_address("127.0.0.1"), {}, fingerprint);
        ASSERT_TRUE(conn) << c.name;
        EXPECT_EQ(map_mac(*hub, "pc-01"), c.expected) << c.name;
        EXPECT_EQ(device_row(*hub, "pc-01").mac, c.expected) << c.name;
    }
}

TEST(SendCommand, AnswersBecomeFailureTexts) {
    struct Case {
        std::string name;
        AckPlan plan;
        std::optional<std::string> failure;
    };
    // The hub waits 300 ms for an answer and the late plan answers after 700 ms, so that case must
    // end like the silent one. An empty refusal text is passed on as it is; just a missing one
    // becomes "failed".
    const std::vector<Case> cases{
        {"ok", {AckPlan::ok}, std::nullopt},
        {"refused with a text", {AckPlan::fail_with, "nope"}, "nope"},
        {"refused with an empty text", {AckPlan::fail_with, ""}, ""},
        {"refused without a text", {AckPlan::fail_without}, "failed"},
        {"never answers", {AckPlan::never}, "PC did not answer"},
        {"answers after the deadline", {AckPlan::late, "", 700}, "PC did not answer"},
    };
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 300ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pc = testing::add_online_pc(*hub, runtime.executor(), "pc-01");
        auto agent = start_task(runtime.executor(), testing::fake_agent(hub, pc, c.plan), "fake agent");
        auto failure = runtime.run(send_command(hub, pc.id, pc.queue, Action{Action::Unlock{}}));
        if (c.failure) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->device_id, "pc-01");
            EXPECT_EQ(failure->error, *c.failure);
        } else {
            EXPECT_FALSE(failure);
        }
        // The command was given up after 300 ms and its answer is due at 700 ms, so 800 ms more is
        // enough for it to arrive while the hub is still there to take it.
        if (c.plan.kind == AckPlan::late) runtime.run(testing::sleep_ms(800));  // the late ack only logs
        // Each way out, the timeout included, has to take the command off the pending table;
        // otherwise unanswered commands would pile up there.
        EXPECT_TRUE(command_table(*hub).pending_commands.read([](const auto& pending) { return pending.empty(); }));
        // The next round adds pc-01 again with a new queue, so this one is closed to let its agent
        // stop waiting.
        pc.queue->close();
    }
}

TEST(SendCommand, FullAndClosedQueues) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 300ms);
    // With one slot and nobody reading, the single Renew below keeps this queue full for the whole
    // test.
    auto busy = std::make_shared<AgentQueue>(runtime.executor(), 1);
    ASSERT_EQ(busy->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
    auto closed = std::make_shared<AgentQueue>(runtime.executor(), 1);
    closed->close();
    const std::vector<std::pair<std::shared_ptr<AgentQueue>, std::string>> cases{
        {busy, "PC is too busy to answer"}, {closed, "PC disconnected"}};
    for (const auto& [queue, text] : cases) {
        // No PC is added to this hub: send_command works with the id and the queue it is handed
        // and doesn't need a device record to fail properly.
        auto failure = runtime.run(send_command(hub, "pc-01", queue, Action{Action::Unlock{}}));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error, text);
        EXPECT_TRUE(command_table(*hub).pending_commands.read([](const auto& pending) { return pending.empty(); }));
    }
    // The command ids are version 4 UUIDs.
    const auto id = new_command_id();
    // The text is 36 characters long with dashes. Index 14 (8 + 1 + 4 + 1) holds the version digit
    // and index 19 the variant, which is one of 8, 9, a or b; the search text means lower case is
    // expected.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, new_command_id());
}

// A queue that is full when the commands go out and has room a moment later:
// its first message is taken only once the sending task yields the strand,
// after every command went out, and from then on the PC answers.
asio::awaitable<void> drain_then_answer(std::shared_ptr<Hub> hub, testing::FakePc pc) {
    // The first message is the Renew that filled the only slot. An empty result means the queue
    // was closed, and then there is nobody to answer for.
    auto first = co_await pc.queue->receive();
    if (first) co_await testing::fake_agent(hub, pc, {AckPlan::ok});
}

asio::awaitable<std::vector<std::optional<protocol::CommandFailure>>> send_while_draining(
    std::shared_ptr<Hub> hub, std::vector<CommandTarget> targets, testing::FakePc drained) {
    auto drainer = drain_then_answer(hub, drained);
    // The drainer gets the executor of this very coroutine. On another executor it could empty the
    // slot before the commands go out, and the test would no longer meet a queue that is full at
    // first.
    start_task(co_await asio::this_coro::executor, std::move(drainer), "drainer");
    // An asio awaitable runs nothing until it is awaited, so the commands go out at the co_await
    // below, after the drainer was started.
    auto sending = send_commands(hub, std::move(targets), Action{Action::Unlock{}});
    co_return co_await std::move(sending);
}

// Outcomes are matched to targets by position, not by id: pc-ok is listed twice and must get two
// outcomes, at index 0 and at index 8.
TEST(SendCommands, EachTargetGetsItsOwnOutcomeInOrder) {
    struct Case {
        std::string id;
        std::optional<AckPlan> plan;  // none: nobody reads the queue
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases{
        {"pc-ok", AckPlan{AckPlan::ok}, std::nullopt},
        {"pc-no", AckPlan{AckPlan::fail_with, "nope"}, "nope"},
        {"pc-bare", AckPlan{AckPlan::fail_without}, "failed"},
        {"pc-mute", AckPlan{AckPlan::never}, "PC did not answer"},
        {"pc-late", AckPlan{AckPlan::late, "", 700}, "PC did not answer"},
        {"pc-full", std::nullopt, "PC is too busy to answer"},
        {"pc-closed", std::nullopt, "PC disconnected"},
        {"pc-drained", std::nullopt, std::nullopt},
        {"pc-ok", AckPlan{AckPlan::ok}, std::nullopt},  // a second command to the same PC
    };
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 300ms);
    std::map<std::string, testing::FakePc> pcs;
    std::vector<TaskHandle> agents;
    std::vector<CommandTarget> targets;
    for (const auto& c : cases) {
        // The second pc-ok reuses the PC and agent made for the first. Adding it again would
        // replace the queue that the earlier target already holds.
        if (!pcs.count(c.id)) {
            // PCs without a plan get a single slot, so one message is enough to fill pc-full and
            // pc-drained.
            const std::size_t capacity = c.plan ? agent_queue_capacity : 1;
            auto pc = testing::add_online_pc(*hub, runtime.executor(), c.id, {}, capacity);
            if (c.plan) agents.push_back(start_task(runtime.executor(), testing::fake_agent(hub, pc, *c.plan), "fake agent"));
            // Both start out equally full and differ just in whether somebody makes room later.
            // pc-drained must succeed, so a full queue at the first try can't be the final answer
            // for a target.
            if (c.id == "pc-full" || c.id == "pc-drained") {
                ASSERT_EQ(pc.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
            }
            if (c.id == "pc-closed") pc.queue->close();
            pcs.emplace(c.id, pc);
        }
        targets.push_back({c.id, pcs.at(c.id).queue});
    }
    auto outcomes = runtime.run(send_while_draining(hub, targets, pcs.at("pc-drained")));
    // This has to stop the test on a mismatch, as the loop below indexes outcomes by the position
    // in cases.
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        if (cases[i].failure) {
            ASSERT_TRUE(outcomes[i]);
            EXPECT_EQ(outcomes[i]->device_id, cases[i].id);
            EXPECT_EQ(outcomes[i]->error, *cases[i].failure);
        } else {
            // The text after << is evaluated only when the expectation fails, so the empty
            // optional of a successful target isn't dereferenced.
            EXPECT_FALSE(outcomes[i]) << outcomes[i]->error;
        }
    }
    runtime.run(testing::sleep_ms(800));  // the late ack only logs
    {
        EXPECT_TRUE(command_table(*hub).pending_commands.read([](const auto& pending) { return pending.empty(); }));
    }
    for (auto& [id, pc] : pcs) pc.queue->close();
}

// Every command of one case goes to these PCs, answering as planned.
struct Lab {
    explicit Lab(std::shared_ptr<Hub> h) : hub(std::move(h)) {}
    std::shared_ptr<Hub> hub;
    std::vector<TaskHandle> agents;
    std::vector<testing::FakePc> pcs;
    // Adds a connected PC together with an agent that answers by the plan. The features are what
    // the hub checks before it sends actions such as cancel_power, so a PC without them stands for
    // an older agent.
    void online(testing::Runtime& runtime, const std::string& id, AckPlan plan, std::set<std::string> features = {}) {
        auto pc = testing::add_online_pc(*hub, runtime.executor(), id, std::move(features));
        agents.push_back(start_task(runtime.executor(), testing::fake_agent(hub, pc, plan), "fake agent"));
        pcs.push_back(pc);
    }
    // Puts a record straight into the map, with no queue and no agent. The presence is set after
    // the view is built, so the case doesn't depend on what device_from_info fills in.
    void offline(const std::string& id) {
        DeviceRecord record;
        record.view = device_from_info(testing::pc_info(id), hub->now_ms());
        record.view.presence = protocol::Presence::offline;
        hub->devices.put(std::move(record));
    }
    // Closing the queues lets the agents stop waiting. Tests declare their Lab after the runtime,
    // so this runs while the runtime still exists to finish those coroutines.
    ~Lab() {
        for (auto& pc : pcs) pc.queue->close();
    }
};

TEST(RunCommand, ResultsAndAudit) {
    struct Case {
        std::string name;
        std::vector<std::string> targets;
        Action action;
        protocol::CommandResult expected;
        // False where the command is refused as a whole, before any PC is looked at; such a
        // refusal has the failure id "*" and zero counts.
        bool audited;
    };
    const std::string needs_newer(needs_newer_agent_text);
    // The two numbers are sent and ok. Sent counts distinct targets, even those that can't be
    // reached: pc-01, pc-01 and ghost give 2, with 1 ok and ghost as the failure. The name of a
    // lock follows its second field, "blank" when true and "lock" when false.
    const std::vector<Case> cases{
        {"repeats sent once, unknown PC", {"pc-01", "pc-01", "ghost"}, Action{Action::Lock{std::nullopt, false}},
         {"r", "lock", 2, 1, {{"ghost", "unknown PC"}}}, true},
        {"refusal text", {"pc-no"}, Action{Action::Lock{"x", true}}, {"r", "blank", 1, 0, {{"pc-no", "nope"}}}, true},
        {"refusal without text", {"pc-bare"}, Action{Action::Unlock{}}, {"r", "unlock", 1, 0, {{"pc-bare", "failed"}}},
         true},
        {"message of spaces", {"pc-01"}, Action{Action::Message{"   "}},
         {"r", "message", 0, 0, {{"*", "message is empty"}}}, false},
        {"cancel_power needs its feature", {"pc-01", "pc-power"}, Action{Action::CancelPower{}},
         {"r", "cancel_power", 2, 1, {{"pc-01", needs_newer}}}, true},
        {"offline PC", {"pc-off", "pc-01"}, Action{Action::LowerHand{}},
         {"r", "lower_hand", 2, 1, {{"pc-off", "PC is offline"}}}, true},
        {"site not in normal form", {"pc-01"}, Action{Action::BlockSites{{"WWW.Example.com"}}},
         {"r", "block_sites", 0, 0, {{"*", "Enter website names such as youtube.com."}}}, false},
    };
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 300ms);
    Lab lab(hub);
    lab.online(runtime, "pc-01", {AckPlan::ok});
    lab.online(runtime, "pc-no", {AckPlan::fail_with, "nope"});
    lab.online(runtime, "pc-bare", {AckPlan::fail_without});
    lab.online(runtime, "pc-power", {AckPlan::ok}, {"power_countdown"});
    lab.offline("pc-off");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one hub, so audit rows add up and each case has to compare with the
        // count from just before it.
        const auto before = testing::audit_rows(*hub).size();
        auto result = runtime.run(run_command(hub, "Dara (teacher)", "r", c.targets, c.action));
        EXPECT_EQ(result, c.expected);
        const auto rows = testing::audit_rows(*hub);
        ASSERT_EQ(rows.size(), before + (c.audited ? 1 : 0));
        // The audit row must carry the same action name and counts as the result the console gets.
        if (c.audited) {
            EXPECT_EQ(rows.back().actor, "Dara (teacher)");
            EXPECT_EQ(rows.back().action, c.expected.action);
            EXPECT_EQ(rows.back().sent, c.expected.sent);
            EXPECT_EQ(rows.back().ok, c.expected.ok);
        }
    }
}

// pc-slow is asked for first but listed last: targets that can't be sent to are reported before
// those that fail after sending. Sent is 3 and ok is 1, the difference being the two failures.
TEST(RunCommand, EarlyFailuresComeBeforeSendFailures) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 200ms);
    Lab lab(hub);
    lab.online(runtime, "pc-slow", {AckPlan::never});
    lab.online(runtime, "pc-01", {AckPlan::ok});
    auto result = runtime.run(run_command(hub, "A (admin)", "r", {"pc-slow", "ghost", "pc-01"}, Action{Action::Unlock{}}));
    const std::vector<protocol::CommandFailure> expected{{"ghost", "unknown PC"}, {"pc-slow", "PC did not answer"}};
    EXPECT_EQ(result.failed, expected);
    EXPECT_EQ(result.sent, 3u);
    EXPECT_EQ(result.ok, 1u);
}

// An empty target list means all online PCs. With none online the counts are zero and nothing
// fails, yet the command is still audited, under a text in place of PC names.
TEST(RunCommand, NobodyOnlineStillAudits) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 200ms);
    auto result = runtime.run(run_command(hub, "A (admin)", "r", {}, Action{Action::Lock{std::nullopt, false}}));
    EXPECT_EQ(result, (protocol::CommandResult{"r", "lock", 0, 0, {}}));
    const auto rows = testing::audit_rows(*hub);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().targets, "All online PCs");
}

TEST(RunCommand, WishesFollowAcknowledgements) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 200ms);
    Lab lab(hub);
    lab.online(runtime, "pc-a", {AckPlan::ok}, {"web"});
    lab.online(runtime, "pc-mute", {AckPlan::never}, {"web"});
    struct Step {
        std::string name;
        std::vector<std::string> targets;
        Action action;
        // The saved settings expected after the step. nullopt means the setting was never written,
        // which differs from "{}", a map that was written and is now empty.
        std::optional<std::string> locks, web;
    };
    // Each step starts from what the one before left. A new restriction is kept only for a PC that
    // acknowledged it, so pc-mute appears nowhere, while an unlock clears the wish at once.
    // Turning the internet on keeps the site list; when the sites are cleared too, neither rule is
    // left and the entry itself goes, giving "{}".
    const std::vector<Step> steps{
        {"a lock is remembered only for the PC that acked", {"pc-a", "pc-mute"}, Action{Action::Lock{"Eyes up", true}},
         R"({"pc-a":{"message":"Eyes up","blank":true}})", std::nullopt},
        {"an unlock forgets even without an answer", {"pc-a", "pc-mute"}, Action{Action::Unlock{}}, "{}",
         std::nullopt},
        {"lock without message", {"pc-a"}, Action{Action::Lock{std::nullopt, false}},
         R"({"pc-a":{"message":null,"blank":false}})", std::nullopt},
        {"internet off", {"pc-a", "pc-mute"}, Action{Action::Internet{false}},
         R"({"pc-a":{"message":null,"blank":false}})", R"({"pc-a":{"internet_off":true,"blocked":[]}})"},
        {"sites", {"pc-a"}, Action{Action::BlockSites{{"b.com", "a.com"}}},
         R"({"pc-a":{"message":null,"blank":false}})",
         R"({"pc-a":{"internet_off":true,"blocked":["b.com","a.com"]}})"},
        {"internet on for all keeps the sites", {}, Action{Action::Internet{true}},
         R"({"pc-a":{"message":null,"blank":false}})", R"({"pc-a":{"internet_off":false,"blocked":["b.com","a.com"]}})"},
        {"allow all sites empties the map", {}, Action{Action::BlockSites{{}}},
         R"({"pc-a":{"message":null,"blank":false}})", "{}"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        runtime.run(run_command(hub, "A (admin)", "r", s.targets, s.action));
        EXPECT_EQ(testing::setting(*hub, "locks"), s.locks);
        EXPECT_EQ(testing::setting(*hub, "web"), s.web);
    }
}

TEST(WantedState, ForgetLocksWritesOnlyOnChange) {
    TempDir dir;
    auto hub = testing::open_test_hub(dir.path());
    // nullopt means every PC. The map is empty, so nothing changes and the setting must stay
    // absent instead of becoming "{}".
    forget_locks(*hub, std::nullopt);
    EXPECT_EQ(testing::setting(*hub, "locks"), std::nullopt);
    forget_locks(*hub, std::vector<std::string>{"pc-x"});
    EXPECT_EQ(testing::setting(*hub, "locks"), std::nullopt);
    {
        // The map is changed and saved inside one write callback, so no other writer can come
        // between the change and the text stored for it.
        hub->locks.write([&](LockMap& locks) {
            want_locked(locks, "pc-1", LockWanted{std::nullopt, false});
            want_locked(locks, "pc-2", LockWanted{"hi", true});
            save_locks(*hub, locks);
        });
    }
    // An id without a lock must leave the other entries as they were.
    forget_locks(*hub, std::vector<std::string>{"pc-x"});
    EXPECT_EQ(testing::setting(*hub, "locks"),
              R"({"pc-1":{"message":null,"blank":false},"pc-2":{"message":"hi","blank":true}})");
    forget_locks(*hub, std::vector<std::string>{"pc-1"});
    EXPECT_EQ(testing::setting(*hub, "locks"), R"({"pc-2":{"message":"hi","blank":true}})");
    // Unlike the same call at the start, this one has an entry to remove, so the empty map is
    // written out as "{}".
    forget_locks(*hub, std::nullopt);
    EXPECT_EQ(testing::setting(*hub, "locks"), "{}");
    EXPECT_EQ(wanted_lock_for(*hub, "pc-2"), std::nullopt);
}

// The outbound task over a recording socket.
struct Outbound {
    explicit Outbound(testing::Runtime& r) : runtime(r) {}
    testing::Runtime& runtime;
    // Members are initialised in the order of their declaration, so the runtime reference has to
    // stay above the queue, the socket and the strand, which all take their executor from it.
    std::shared_ptr<AgentQueue> queue = std::make_shared<AgentQueue>(runtime.executor(), agent_queue_capacity);
    std::shared_ptr<WatchSender<std::optional<WatchWanted>>> watch =
        std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt);
    WatchSender<std::optional<PresentationForPc>> presentation{std::nullopt};
    std::shared_ptr<testing::RecordingWebSocket> ws =
        std::make_shared<testing::RecordingWebSocket>(runtime.executor());
    std::shared_ptr<AgentLinkEnd> end = std::make_shared<AgentLinkEnd>();
    // The strand the session would share with the task.
    asio::any_io_executor strand = connection_strand(runtime.executor());
    ConnectionTask task;
    // With drop_link the record lets go of the link before the task runs.
    void start(bool drop_link = false) {
        // The receiver is taken while the cell still exists, because the next lines may drop it.
        auto watch_receiver = watch->subscribe();
        // The task gets just a weak pointer. With a shared one it would keep the cell alive itself
        // and could not notice that the record let go.
        std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked = watch;
        if (drop_link) watch.reset();
        task = start_connection_task(
            strand, agent_outbound(queue, std::move(watch_receiver), presentation.subscribe(), ws, end, linked),
            "outbound under test");
    }
    ~Outbound() {
        // The task may still be using the members, so the destructor ends its session and then
        // waits until the socket is aborted before they are destroyed.
        testing::end_session_on(strand, end);
        ws->wait_aborted();
    }
};

// Turns the writes into plain texts for comparing. Text and binary messages both show their data;
// a close has a marker of its own so that its place in the order is checked too.
std::vector<std::string> texts(const std::vector<testing::RecordingWebSocket::Written>& written) {
    std::vector<std::string> out;
    for (const auto& w : written) {
        out.push_back(w.kind == testing::RecordingWebSocket::Written::close ? "<close>" : w.data);
    }
    return out;
}

TEST(AgentOutbound, WatchMessagesOnlyWhenTheyDiffer) {
    testing::Runtime runtime;
    Outbound out(runtime);
    out.start();
    const WatchWanted thumbs{{1000, 480}, false, false};
    const protocol::HubMessage barrier{protocol::HubMessage::Renew{}};
    // Each step changes the cell, then queues a barrier so the test knows the
    // change was seen.
    const std::vector<std::optional<WatchWanted>> steps{std::nullopt, thumbs, thumbs, std::nullopt, thumbs};
    // The number of writes seen so far. Each step waits for at least one more and then goes on
    // until the last write is the barrier, since a step may write one message or two.
    std::size_t expected = 0;
    // The steps write 1, 2, 1, 2 and 2 messages, 8 in all. The first sends no watch message, as a
    // new link starts with nothing wanted, and the third repeats the value the PC already has.
    for (const auto& step : steps) {
        out.watch->send(step);
        // Gives the task time to see the cell before the barrier is queued. Without the pause it
        // could find both at once, and the barrier would no longer mark the end of the step.
        runtime.run(testing::sleep_ms(20));
        ASSERT_EQ(out.queue->try_send(barrier), TrySend::sent);
        expected = out.ws->wait_for(expected + 1).size();
        while (texts(out.ws->written()).back() != R"({"type":"renew"})") expected = out.ws->wait_for(expected + 1).size();
    }
    const std::string on = R"({"type":"watch","thumbnails":{"every_ms":1000,"width":480},"live":false,"control":false})";
    const std::string none = R"({"type":"watch","thumbnails":null,"live":false,"control":false})";
    const std::string renew = R"({"type":"renew"})";
    EXPECT_EQ(texts(out.ws->written()),
              (std::vector<std::string>{renew, on, renew, renew, none, renew, on, renew}));
}

TEST(AgentOutbound, ClosedCellWritesOnlyTheQueuedReject) {
    testing::Runtime runtime;
    Outbound out(runtime);
    protocol::AgentCommand command{"id", 1, Action{Action::Unlock{}}};
    // Both messages are queued before the task starts, so it finds them together with a cell that
    // is already gone. The command must be skipped and the reject still delivered, or the PC would
    // not learn why it was cut off.
    ASSERT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Command{command}}), TrySend::sent);
    ASSERT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Reject{"This PC was removed from the lab."}}),
              TrySend::sent);
    out.start(true);
    auto written = out.ws->wait_aborted();
    EXPECT_EQ(texts(written), (std::vector<std::string>{
                                  R"({"type":"reject","reason":"This PC was removed from the lab."})", "<close>"}));
    // Once the task has ended nobody reads this queue, so later senders must be told that it is
    // closed instead of filling it.
    EXPECT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::closed);
}

TEST(AgentOutbound, PresentationModesAndSlides) {
    testing::Runtime runtime;
    Outbound out(runtime);
    auto slide_a = std::make_shared<const Bytes>(Bytes{'S', 1, 2});
    // Set before the task starts: a PC that connects during a presentation must get the current
    // mode and slide without waiting for a change. That makes two writes.
    out.presentation.send(PresentationForPc{protocol::PresentMode::full_screen, slide_a});
    out.start();
    out.ws->wait_for(2);
    // Only the mode differs and the slide pointer is the same, so one message is written, not two;
    // the total goes from 2 to 3.
    out.presentation.send(PresentationForPc{protocol::PresentMode::window, slide_a});
    out.ws->wait_for(3);
    out.presentation.send(std::nullopt);
    out.ws->wait_for(4);
    // The slide is the one sent before, but the presentation was stopped in between, so it has to
    // be sent again after the mode. The total goes from 4 to 6.
    out.presentation.send(PresentationForPc{protocol::PresentMode::window, slide_a});
    auto written = out.ws->wait_for(6);
    EXPECT_EQ(texts(written), (std::vector<std::string>{R"({"type":"present","mode":"full_screen"})",
                                                        std::string("S\x01\x02", 3),
                                                        R"({"type":"present","mode":"window"})",
                                                        R"({"type":"present","mode":null})",
                                                        R"({"type":"present","mode":"window"})",
                                                        std::string("S\x01\x02", 3)}));
}

// The outbound task with a presentation cell that can close: it starts in a
// window, so the first write tells that the task reached its loop.
struct WaitingOutbound {
    explicit WaitingOutbound(testing::Runtime& runtime)
        : queue(std::make_shared<AgentQueue>(runtime.executor(), agent_queue_capacity)),
          watch(std::make_shared<WatchSender<std::optional<WatchWanted>>>(std::nullopt)),
          presentation(std::make_unique<WatchSender<std::optional<PresentationForPc>>>(
              PresentationForPc{protocol::PresentMode::window, nullptr})),
          ws(std::make_shared<testing::RecordingWebSocket>(runtime.executor())),
          end(std::make_shared<AgentLinkEnd>()),
          strand(connection_strand(runtime.executor())) {
        // The watch member has to stay the only shared owner of this cell: the case where the
        // record lets go resets it and expects the task to notice.
        std::weak_ptr<const WatchSender<std::optional<WatchWanted>>> linked = watch;
        task = start_connection_task(
            strand, agent_outbound(queue, watch->subscribe(), presentation->subscribe(), ws, end, linked),
            "outbound under test");
        EXPECT_EQ(ws->wait_for(1).size(), 1u);
    }
    // Some cases have already ended the session by now, so ending it a second time must do no
    // harm.
    ~WaitingOutbound() {
        end_session();
        ws->wait_aborted();
    }
    void end_session() { testing::end_session_on(strand, end); }
    std::shared_ptr<AgentQueue> queue;
    std::shared_ptr<WatchSender<std::optional<WatchWanted>>> watch;
    // Held by pointer so that a test can destroy the sender, and with it close the cell, while the
    // task runs.
    std::unique_ptr<WatchSender<std::optional<PresentationForPc>>> presentation;
    std::shared_ptr<testing::RecordingWebSocket> ws;
    std::shared_ptr<AgentLinkEnd> end;
    // The strand the session would share with the task.
    asio::any_io_executor strand;
    ConnectionTask task;
};

protocol::HubMessage numbered_command(int n) {
    return protocol::HubMessage{
        protocol::HubMessage::Command{protocol::AgentCommand{"c" + std::to_string(n), 1, Action{Action::Unlock{}}}}};
}

// Each source alone wakes a task that waits on nothing else.
TEST(AgentOutbound, EachSourceWakesTheWaitingTask) {
    const std::string window = R"({"type":"present","mode":"window"})";
    const std::string renew = R"({"type":"renew"})";
    struct Case {
        std::string name;
        std::function<void(WaitingOutbound&)> act;
        std::vector<std::string> written;  // after the first present
        bool ends;                         // the task ends, the queue closes
    };
    const std::vector<Case> cases{
        {"watch change",
         [](WaitingOutbound& out) { out.watch->send(WatchWanted{{1000, 480}, false, false}); },
         {R"({"type":"watch","thumbnails":{"every_ms":1000,"width":480},"live":false,"control":false})"}, false},
        {"presentation change",
         [](WaitingOutbound& out) { out.presentation->send(std::nullopt); },
         {R"({"type":"present","mode":null})"}, false},
        {"queue item",
         [](WaitingOutbound& out) {
             EXPECT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
         },
         {renew}, false},
        {"queue item from another thread",
         [](WaitingOutbound& out) {
             // The task waits on its own strand, so a send from a foreign thread has to wake it
             // from outside. The join makes sure the message is queued before the checks begin.
             std::thread([&out] {
                 EXPECT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
             }).join();
         },
         {renew}, false},
        {"queued reject, then the session ends within the grace",
         [](WaitingOutbound& out) {
             EXPECT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Reject{"gone"}}),
                       TrySend::sent);
             // The first present, the reject and the close make three. Waiting for them shows that
             // the task is now in its grace time and no longer in the normal loop.
             EXPECT_EQ(out.ws->wait_for(3).size(), 3u);
             out.watch->send(std::nullopt);  // a ring that must not end the grace
             EXPECT_FALSE(out.ws->aborted());
             // The end of the session cuts the grace short, so the task finishes without waiting
             // it out.
             out.end_session();
         },
         {R"({"type":"reject","reason":"gone"})", "<close>"}, true},
        {"session end",
         [](WaitingOutbound& out) {
             out.end_session();
         },
         {}, true},
        {"record lets go", [](WaitingOutbound& out) { out.watch.reset(); }, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a runtime and a task of its own, as half of them end the task for good.
        testing::Runtime runtime;
        WaitingOutbound out(runtime);
        c.act(out);
        std::vector<testing::RecordingWebSocket::Written> written;
        if (c.ends) {
            written = out.ws->wait_aborted();
            // The session learns it without polling.
            runtime.run(out.end->outbound_notify.async_wait(asio::use_awaitable));
            // The flag is read after the notification, so it has to be set before the session is
            // woken.
            EXPECT_TRUE(out.end->outbound_done);
            EXPECT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::closed);
        } else {
            written = out.ws->wait_for(1 + c.written.size());
            EXPECT_FALSE(out.ws->aborted());
        }
        auto expected = c.written;
        // The constructor already waited for this first write, so it precedes what the case itself
        // causes.
        expected.insert(expected.begin(), window);
        EXPECT_EQ(texts(written), expected);
    }
}

// A burst bigger than the queue, sent from another thread while the cells
// change: every command is written once, in order.
TEST(AgentOutbound, BurstIsWrittenInOrder) {
    testing::Runtime runtime;
    WaitingOutbound out(runtime);
    constexpr int burst = 200;
    std::thread sender([&] {
        // The sender needs a runtime of its own, since run blocks its thread until the coroutine
        // is done and the task under test has to keep writing meanwhile.
        testing::Runtime other;
        // The queue and the fixture are passed as parameters, which are kept in the coroutine's
        // frame, while captures would live in the lambda object. The constant burst needs no
        // capture.
        other.run([](std::shared_ptr<AgentQueue> queue, WaitingOutbound& o) -> asio::awaitable<void> {
            for (int n = 0; n < burst; ++n) {
                auto message = numbered_command(n);
                // Unlike try_send, this waits for room, so a burst larger than the queue loses
                // nothing and is slowed to the pace of the writer.
                EXPECT_TRUE(co_await queue->send(std::move(message)));
                // True for n = 0, 50, 100 and 150, giving widths 320, 370, 420 and 470. All
                // differ, so each is a real change, though the task may see fewer than four of
                // them.
                if (n % 50 == 0) {
                    o.watch->send(WatchWanted{{1000, static_cast<std::uint16_t>(320 + n)}, false, false});
                }
            }
        }(out.queue, out));
    });
    sender.join();
    // The first present, the commands, and as many watch messages as the
    // task saw versions of the cell.
    std::vector<std::string> commands;
    // Starts at 201, the first present and 200 commands. Each watch message takes one of those
    // places, so with two of them the loop goes on to 203 before all the commands are there.
    for (std::size_t count = 1 + burst; commands.size() < burst; ++count) {
        const auto written = out.ws->wait_for(count);
        ASSERT_GE(written.size(), count);
        // wait_for returns the whole record from the start, so the commands are collected anew
        // each time; otherwise they would be counted twice.
        commands.clear();
        for (const auto& w : written) {
            if (w.data.find(R"("type":"command")") != std::string::npos) commands.push_back(w.data);
        }
    }
    ASSERT_EQ(commands.size(), static_cast<std::size_t>(burst));
    for (int n = 0; n < burst; ++n) {
        // The quotes are part of the search, so that "c1" doesn't match "c10" or "c100".
        EXPECT_NE(commands[static_cast<std::size_t>(n)].find("\"c" + std::to_string(n) + "\""), std::string::npos)
            << commands[static_cast<std::size_t>(n)];
    }
}

// Once its cell is gone the presentation is left as last written; the task
// goes on with the other sources and writes nothing more for it.
TEST(AgentOutbound, ClosedPresentationCellIsLeftAlone) {
    testing::Runtime runtime;
    WaitingOutbound out(runtime);
    out.presentation->send(PresentationForPc{protocol::PresentMode::full_screen, nullptr});
    // Waiting here makes sure full_screen was written before the cell goes; without it the reset
    // could come first and the change might be lost.
    out.ws->wait_for(2);
    out.presentation.reset();
    ASSERT_EQ(out.queue->try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}), TrySend::sent);
    out.ws->wait_for(3);
    // The queue was tried after the reset; this shows that the other cell still works too. No
    // message with a null mode may appear, as a closed cell doesn't mean that the presentation was
    // stopped.
    out.watch->send(WatchWanted{{500, 240}, true, false});
    const auto written = out.ws->wait_for(4);
    EXPECT_FALSE(out.ws->aborted());
    EXPECT_EQ(texts(written),
              (std::vector<std::string>{R"({"type":"present","mode":"window"})",
                                        R"({"type":"present","mode":"full_screen"})", R"({"type":"renew"})",
                                        R"({"type":"watch","thumbnails":{"every_ms":500,"width":240},"live":true,"control":false})"}));
}

TEST(Relock, PutsTheWishBackAndAudits) {
    struct Case {
        std::string name;
        std::optional<LockWanted> wanted;
        AckPlan plan;
        std::optional<std::int64_t> ok;  // none: no audit entry
        std::optional<std::string> detail;
    };
    // The detail is "blank screen" for a blank lock that was acknowledged and the failure text
    // when the PC doesn't answer. A message lock that succeeds has no detail, and a wish that is
    // gone sends and audits nothing.
    const std::vector<Case> cases{
        {"blank lock acked", LockWanted{std::nullopt, true}, {AckPlan::ok}, 1, "blank screen"},
        {"message lock acked", LockWanted{"Eyes up", false}, {AckPlan::ok}, 1, std::nullopt},
        {"no answer", LockWanted{std::nullopt, false}, {AckPlan::never}, 0, "PC did not answer"},
        {"wish lifted meanwhile", std::nullopt, {AckPlan::ok}, std::nullopt, std::nullopt},
    };
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 200ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew each round, so its destructor closes the queue of this pc-01 before the next
        // round adds another.
        Lab lab(hub);
        lab.online(runtime, "pc-01", c.plan);
        {
            // The wish is put in the map alone and not saved, so relock_pc has to go by the map.
            // Clearing it first removes the wish of the round before.
            hub->locks.write([&](LockMap& locks) {
                locks.clear();
                if (c.wanted) want_locked(locks, "pc-01", *c.wanted);
            });
        }
        const auto before = testing::audit_rows(*hub).size();
        runtime.run(relock_pc(hub, "pc-01", lab.pcs[0].queue));
        const auto rows = testing::audit_rows(*hub);
        if (!c.ok) {
            EXPECT_EQ(rows.size(), before);
            continue;
        }
        ASSERT_EQ(rows.size(), before + 1);
        // Nobody signed in gave this command, so the audit row has a fixed actor in place of a
        // person.
        EXPECT_EQ(rows.back().actor, "Talvek Kiv");
        EXPECT_EQ(rows.back().action, "relock");
        EXPECT_EQ(rows.back().sent, 1);
        EXPECT_EQ(rows.back().ok, *c.ok);
        EXPECT_EQ(rows.back().detail, c.detail);
    }
}

TEST(Relock, InternetRulesAgainOnlyWhenTheyDiffer) {
    struct Case {
        std::string name;
        WebWanted wanted;
        bool reported_off;
        std::vector<std::string> reported_sites;
        std::vector<std::string> actions;  // audit actions written
    };
    // The site lists are compared in order, so y, x against x, y counts as different and is sent
    // again. When both rules differ, the internet rule goes first. Restrictions the lab doesn't
    // want are not lifted here: the last case sends nothing.
    const std::vector<Case> cases{
        {"same sites in another order", {false, {"x.com", "y.com"}}, false, {"y.com", "x.com"}, {"again_block_sites"}},
        {"same sites", {false, {"x.com", "y.com"}}, false, {"x.com", "y.com"}, {}},
        {"internet already off", {true, {}}, true, {}, {}},
        {"both", {true, {"x.com"}}, false, {}, {"again_internet_off", "again_block_sites"}},
        {"the PC is stricter than the lab", {false, {}}, true, {"z.com"}, {}},
    };
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path(), 200ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lab lab(hub);
        lab.online(runtime, "pc-01", {AckPlan::ok}, {"web"});
        {
            hub->web.write([&](WebMap& web) {
                web.clear();
                web["pc-01"] = c.wanted;
            });
        }
        const auto before = testing::audit_rows(*hub).size();
        runtime.run(reapply_web_rule(hub, "pc-01", lab.pcs[0].queue, c.reported_off, c.reported_sites));
        const auto rows = testing::audit_rows(*hub);
        std::vector<std::string> actions;
        // Starts at the earlier row count, so just the rows written in this round are compared.
        for (auto i = before; i < rows.size(); ++i) {
            actions.push_back(rows[i].action);
            EXPECT_EQ(rows[i].actor, "Talvek Kiv");
            EXPECT_EQ(rows[i].ok, 1);
        }
        EXPECT_EQ(actions, c.actions);
    }
}

// A state report updates the record and counts sign-ins whether or not a
// console listens; a listening console gets it as one device event, and one
// that subscribes later reads it from the snapshot.
TEST(StateReport, RecordAlwaysEventOnlyWhenHeard) {
    TempDir dir;
    testing::Runtime runtime;
    auto hub = testing::open_test_hub(dir.path());
    testing::add_online_pc(*hub, runtime.executor(), "pc-01");
    struct Step {
        bool listening;
        std::optional<std::string> user;
        bool locked;
        std::uint32_t sessions;  // student sessions counted so far
    };
    // A session is counted when a user appears who wasn't signed in just before: amara gives 1,
    // her next report adds nothing, signing out adds nothing, her return gives 2, bora in her
    // place gives 3, and bora again stays at 3.
    const std::vector<Step> steps{{false, "amara", true, 1},  {true, "amara", false, 1}, {false, std::nullopt, true, 1},
                                  {false, "amara", false, 2}, {true, "bora", true, 3},   {false, "bora", true, 3}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        // Lives for one round, so a round that isn't listening has no subscriber left over from an
        // earlier one when its report comes in.
        auto console = step.listening ? hub->events->subscribe() : nullptr;
        protocol::AgentState state;
        state.user = step.user;
        state.locked = step.locked;
        // A different text each round makes every report differ from the last, even the final one,
        // where user and lock stay the same. A skipped update would therefore show.
        state.blocked = {"game-" + std::to_string(i)};
        handle_agent_message(*hub, "pc-01", protocol::AgentMessage{protocol::AgentMessage::State{state}});

        protocol::DeviceView record;
        {
            const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
            record = devices_now.at("pc-01").view;
        }
        EXPECT_EQ(record.user, step.user) << i;
        EXPECT_EQ(record.locked, step.locked) << i;
        EXPECT_EQ(record.blocked, state.blocked) << i;
        {
            EXPECT_EQ(usage_counters(*hub).usage.copy().day.student_sessions, step.sessions) << i;
        }
        if (console) {
            auto item = console->try_recv();
            ASSERT_TRUE(item) << i;
            auto* event = std::get_if<protocol::ConsoleEvent>(&*item);
            ASSERT_TRUE(event) << i;
            auto* device = std::get_if<protocol::ConsoleEvent::Device>(&event->value);
            ASSERT_TRUE(device) << i;
            EXPECT_EQ(device->device, record) << i;
            // Nothing more may follow: one report is one event, not one for each field that
            // changed.
            EXPECT_FALSE(console->try_recv()) << i;
        }
        // A console arriving now subscribes, then reads the snapshot.
        auto late = hub->events->subscribe();
        // Subscribing before reading the snapshot matters: in the other order, a change between
        // the two would be in neither.
        auto snapshot = device_snapshot(*hub);
        auto* devices = std::get_if<protocol::ConsoleEvent::Snapshot>(&snapshot.value);
        ASSERT_TRUE(devices && devices->devices.size() == 1) << i;
        EXPECT_EQ(devices->devices[0], record) << i;
    }
}

// Builds 15 header bytes followed by the picture, which begins with the JPEG start bytes. The
// default of 3 gives just those; a larger size is padded with zeros, and a smaller one would cut
// the start bytes off.
std::vector<std::uint8_t> jpeg_frame(std::size_t picture_bytes = 3) {
    std::vector<std::uint8_t> frame{0x54, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x01, 0xE0, 0x01, 0x0E, 1};
    frame.insert(frame.end(), {0xFF, 0xD8, 0xFF});
    frame.resize(15 + picture_bytes, 0);
    return frame;
}

TEST(Thumbnails, WatchedRateAndChecks) {
    TempDir dir;
    testing::Runtime runtime;
    auto clock = std::make_shared<ManualClock>();
    auto hub = testing::open_test_hub(dir.path(), 5s, clock);
    auto pictures = hub->pictures->subscribe();
    testing::add_online_pc(*hub, runtime.executor(), "pc-01");
    auto bad = jpeg_frame();
    // The picture begins at index 15, so index 16 is the second byte of the JPEG start. With it
    // cleared, the data can no longer pass for a JPEG.
    bad[16] = 0x00;
    // Nobody watches yet: dropped before any check.
    EXPECT_EQ(take_thumbnail(*hub, "pc-01", bad), ThumbnailOutcome::unwatched);
    {
        classroom_state(*hub).watching.write([](Watching& watching) {
            watching.consoles[7].admin = true;
            watching.consoles[7].watched.insert("pc-01");
        });
    }
    // The same frame is now refused, because a watcher exists and the checks are reached. A
    // refused frame must not count for the rate: the first step below comes at the same clock time
    // and is accepted.
    EXPECT_EQ(take_thumbnail(*hub, "pc-01", bad), ThumbnailOutcome::refused);
    struct Step {
        std::uint64_t at;
        ThumbnailOutcome outcome;
    };
    const auto start = clock->now_ms();
    // Frames must be at least 500 ms apart, counted from the last accepted one. The frame at 400
    // is dropped and doesn't restart the wait, so 500 is accepted; 999 is just 499 after that and
    // is dropped.
    const std::vector<Step> steps{{0, ThumbnailOutcome::accepted},
                                  {400, ThumbnailOutcome::too_fast},
                                  {500, ThumbnailOutcome::accepted},
                                  {999, ThumbnailOutcome::too_fast}};
    for (const auto& step : steps) {
        clock->set_ms(start + step.at);
        EXPECT_EQ(take_thumbnail(*hub, "pc-01", jpeg_frame()), step.outcome) << step.at;
    }
    int forwarded = 0;
    while (auto item = pictures->try_recv()) {
        auto* picture = std::get_if<PcPicture>(&*item);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->device_id, "pc-01");
        auto expected = jpeg_frame();
        const std::string id = "pc-01";
        // The id goes in after the first two bytes, and then its length at the same place, which
        // pushes the id back. The result is the two bytes, 5, "pc-01" and the rest of the frame
        // unchanged.
        expected.insert(expected.begin() + 2, id.begin(), id.end());
        expected.insert(expected.begin() + 2, static_cast<std::uint8_t>(id.size()));
        EXPECT_EQ(*picture->frame, expected);
        ++forwarded;
    }
    // Only the accepted frames, at 0 and 500, reach the subscribers.
    EXPECT_EQ(forwarded, 2);
    const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
    ASSERT_TRUE(devices_now.at("pc-01").picture);
    // The record keeps the time of the last accepted picture, so the dropped frame at 999 must not
    // move it.
    EXPECT_EQ(devices_now.at("pc-01").picture_at, start + 500);
}

}  // namespace
}  // namespace kiv::hub
