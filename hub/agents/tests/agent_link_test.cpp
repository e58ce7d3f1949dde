// "/agent" end to end: a real TLS 1.3 listener on 127.0.0.1 with the lab's
// certificates issued through admit_pc, a real hub.db, Beast WebSocket on
// both sides.

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/agent_route.hpp"
#include "kiv/hub/agents/command_fanout.hpp"
#include "kiv/hub/core/wanted_state.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using testing::TempDir;

// A hub serving "/agent" on a TLS listener of its own on 127.0.0.1:0.
struct AgentDoor {
    // Declared first so it is destroyed last: the folder with hub.db must outlast the hub and the
    // runtime that use it.
    TempDir dir;
    testing::Runtime runtime{3};
    std::shared_ptr<Hub> hub;
    unsigned short port = 0;
    std::shared_ptr<ShutdownSender> shutdown = std::make_shared<ShutdownSender>(0);
    std::promise<void> served;

    // Sets only the first of the session times, the wait for the hello, and leaves the others at
    // their defaults.
    explicit AgentDoor(std::chrono::milliseconds hello = std::chrono::seconds(10))
        : AgentDoor(AgentSessionTimes{hello}) {}
    explicit AgentDoor(AgentSessionTimes times) {
        hub = testing::open_test_hub(dir.path(), 500ms);
        auto acceptor = std::make_unique<tcp::acceptor>(runtime.executor(), tcp::endpoint(
                                                                                boost::asio::ip::make_address("127.0.0.1"), 0));
        // Port 0 lets the kernel choose a free port, so it has to be read back here, before the
        // acceptor is moved into the listener.
        port = acceptor->local_endpoint().port();
        auto listener = start_tls_listener(std::move(acceptor), hub->agent_tls);
        EXPECT_TRUE(listener);
        auto router = std::make_shared<Router>();
        router->get("/agent", agent_route(hub, times));
        // On a strand, as the hub serves: the shutdown stops the accepting
        // from that strand.
        boost::asio::co_spawn(connection_strand(runtime.executor()),
                              serve_tls(std::move(*listener), router, shutdown->subscribe()),
                              [this](std::exception_ptr, Status) { served.set_value(); });
    }
    // Drops the shutdown sender and then waits up to 10 s for the completion handler, because that
    // handler sets served through this and needs the members to be alive.
    ~AgentDoor() {
        shutdown.reset();
        served.get_future().wait_for(10s);
    }
};

// A PC's files: key and certificate PEM.
struct PcFiles {
    std::string key_pem, cert_pem;
};

// Uses the hub's own admission, so the PC gets its place in the device map and its row in certs. A
// failure is recorded in the test and gives an empty certificate instead of stopping the test.
PcFiles admitted_pc(Hub& hub, const std::string& id) {
    auto key = testing::make_pc_key(id);
    auto cert = admit_pc(hub, testing::pc_info(id), key.csr_pem);
    EXPECT_TRUE(cert) << cert.error().full_text();
    return {key.key_pem, cert ? *cert : std::string()};
}

// A simulated agent over a blocking Beast WebSocket.
class Agent {
public:
    // Connects and does the TLS handshake at once. A failed connect throws, while a failed
    // handshake is kept in handshake_error, since for some tests it is the expected outcome.
    Agent(const Hub& hub, unsigned short port, const std::optional<PcFiles>& files)
        : ctx_(client_context(hub, files)), ws_(io_, ctx_) {
        auto& tls = ws_.next_layer();
        SSL_set_tlsext_host_name(tls.native_handle(), "talvek-kiv-hub");
        tls.set_verify_callback(ssl::host_name_verification("talvek-kiv-hub"));
        tls.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        timeval limit{10, 0};
        ::setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        tls.handshake(ssl::stream_base::client, handshake_error);
    }
    boost::system::error_code handshake_error;
    boost::system::error_code upgrade_error;

    // The HTTP status of the upgrade (101 on success).
    unsigned upgrade(std::optional<std::string> origin = std::nullopt) {
        beast::websocket::response_type response;
        // The header is set only when an origin was given, so "" sends an empty Origin header,
        // which is a different case from sending none.
        ws_.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
            if (origin) req.set(beast::http::field::origin, *origin);
        }));
        ws_.handshake(response, "127.0.0.1", "/agent", upgrade_error);
        // A refusal is a read answer; any other error got no answer at all.
        if (upgrade_error && upgrade_error != beast::websocket::error::upgrade_declined) return 0;
        // A declined upgrade still fills the response, so a refusal gives its own status, such as
        // 403.
        return response.result_int();
    }
    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    // A ping is a control frame, not a message, so it shows the hub that the link is alive without
    // counting as a hello.
    void ping() { ws_.ping({}); }
    // The next text frame; none when the connection ended.
    std::optional<std::string> read() {
        // One call reads one whole message. Control frames are handled inside ws_.read and are not
        // returned, and every error gives nullopt, so callers can't tell a clean close from a
        // broken link.
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }
    // Does the closing handshake with the hub. The error is ignored because the hub may have ended
    // the connection first.
    void close() {
        boost::system::error_code ec;
        ws_.close(beast::websocket::close_code::normal, ec);
    }

private:
    // Complete before the stream exists: its SSL object copies the context.
    static ssl::context client_context(const Hub& hub, const std::optional<PcFiles>& files) {
        ssl::context ctx(ssl::context::tlsv13_client);
        ctx.add_certificate_authority(boost::asio::buffer(hub.ca.cert_pem));
        ctx.set_verify_mode(ssl::verify_peer);
        // Without files the client offers no certificate. Its handshake still succeeds, and the
        // refusal comes later as the answer to the upgrade.
        if (files) {
            ctx.use_certificate(boost::asio::buffer(files->cert_pem), ssl::context::pem);
            ctx.use_private_key(boost::asio::buffer(files->key_pem), ssl::context::pem);
        }
        return ctx;
    }
    // The order matters: members are built as declared, and ws_ is built from both io_ and ctx_.
    boost::asio::io_context io_;
    ssl::context ctx_;
    beast::websocket::stream<ssl::stream<tcp::socket>> ws_;
};

// Pastes its arguments into the JSON without escaping. The id must therefore be plain text, and
// features must already be a JSON array such as ["web"].
std::string hello_text(const std::string& id, int protocol = 1, const std::string& features = "[]") {
    return R"({"type":"hello","protocol":)" + std::to_string(protocol) + R"(,"device":{"id":")" + id +
           R"(","hostname":"host-)" + id + R"(","os":"Debian 12","agent_version":"1.0.0"},"features":)" + features +
           "}";
}

// Upgrades, says the PC's hello and reads the hub's welcome.
bool welcomed(Agent& agent, const std::string& id) {
    if (agent.upgrade() != 101u) return false;
    agent.send(hello_text(id));
    // Any text frame counts here; tests that care about the content read the welcome themselves.
    return agent.read().has_value();
}

std::string state_text(bool locked) {
    return std::string(R"({"type":"state","state":{"user":"student","app":null,"locked":)") +
           (locked ? "true" : "false") + R"(,"cpu_percent":12,"mem_used_mb":100,"mem_total_mb":4000}})";
}

// Polls every 10 ms, because the hub handles frames on its own threads and a test can't know when
// an effect becomes visible.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return pred();
}

protocol::Presence presence_of(Hub& hub, const std::string& id) {
    // Copies the whole map out, so the lookup works on a snapshot and the iterator can't be
    // affected by the hub's changes. An id that isn't in the map counts as missing, which differs
    // from offline.
    const auto devices_now = hub.devices.read([](const DeviceMap& map) { return map; });
    auto it = devices_now.find(id);
    return it == devices_now.end() ? protocol::Presence::missing : it->second.view.presence;
}

// Marks every certificate of the PC as revoked in hub.db and leaves the device map alone. A failed
// ASSERT here leaves only this function, not the calling test.
void revoke(Hub& hub, const std::string& id) {
    auto lock = hub.store->lock();
    auto stmt = lock->prepare("UPDATE certs SET revoked = 1 WHERE device_id = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(id)).run());
}

// A second unrevoked certificate of an admitted PC, as during a renewal.
PcFiles second_certificate(Hub& hub, const std::string& id) {
    auto key = testing::make_pc_key(id);
    // Signed by the hub's authority directly rather than through admit_pc, so the PC's existing
    // row stays as it is, unrevoked.
    auto cert = security::issue_pc_certificate(hub.ca, key.csr_pem, id);
    EXPECT_TRUE(cert);
    auto der = security::load_certificate_pem(*cert);
    auto lock = hub.store->lock();
    // The hub finds a PC by its certificate's fingerprint, so the new certificate needs a row of
    // its own beside the old one.
    auto stmt = lock->prepare("INSERT INTO certs (fingerprint, device_id, issued) VALUES (?1, ?2, ?3)");
    EXPECT_TRUE(stmt);
    const auto fingerprint = security::cert_fingerprint(*der);
    EXPECT_TRUE(stmt->bind(1, std::string_view(fingerprint)).bind(2, std::string_view(id)).bind(3, 1).run());
    return {key.key_pem, *cert};
}

// A certificate for an admitted PC's id from an authority of the test's own.
PcFiles foreign_certificate(const std::string& id) {
    // The id matches an admitted PC, so the signing authority is the reason the hub turns this
    // certificate down.
    auto ca = security::create_lab_ca("Another Lab");
    EXPECT_TRUE(ca);
    auto key = testing::make_pc_key(id);
    auto cert = security::issue_pc_certificate(*ca, key.csr_pem, id);
    EXPECT_TRUE(cert);
    return {key.key_pem, *cert};
}

// Separates the two places where a PC can be turned away. A certificate from a foreign authority
// fails in TLS and gets no HTTP answer, while a missing or revoked one passes TLS and is refused
// with 403 at the upgrade.
TEST(AgentRoute, DoorTable) {
    AgentDoor door;
    auto valid = admitted_pc(*door.hub, "pc-01");
    auto revoked = admitted_pc(*door.hub, "pc-02");
    revoke(*door.hub, "pc-02");
    auto renewing_old = admitted_pc(*door.hub, "pc-03");
    auto renewing_new = second_certificate(*door.hub, "pc-03");
    auto foreign = foreign_certificate("pc-01");
    struct Case {
        std::string name;
        std::optional<PcFiles> files;
        std::optional<std::string> origin;
        bool handshake_fails;
        unsigned status;
    };
    const std::vector<Case> cases{
        {"an Origin header", valid, "https://example.com", false, 403},
        {"an empty Origin header", valid, "", false, 403},
        {"no certificate", std::nullopt, std::nullopt, false, 403},
        {"a revoked certificate", revoked, std::nullopt, false, 403},
        {"a foreign authority", foreign, std::nullopt, true, 0},
        {"a valid certificate", valid, std::nullopt, false, 101},
        {"the older of two unrevoked rows", renewing_old, std::nullopt, false, 101},
        {"the newer of two unrevoked rows", renewing_new, std::nullopt, false, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so no case inherits the TLS session or the outcome of
        // the one before.
        Agent agent(*door.hub, door.port, c.files);
        if (c.handshake_fails) {
            // TLS 1.3 reports the refused client certificate on the first
            // read after the client's side of the handshake.
            const auto status = agent.handshake_error ? 0u : agent.upgrade();
            // Zero means no HTTP answer arrived; a 403 here would mean the foreign certificate had
            // got through TLS.
            EXPECT_EQ(status, 0u);
            const auto& error = agent.handshake_error ? agent.handshake_error : agent.upgrade_error;
            // The category tells a TLS refusal from a connection that merely dropped, which would
            // also give status 0.
            EXPECT_EQ(error.category(), boost::asio::error::get_ssl_category()) << error.message();
            continue;
        }
        ASSERT_FALSE(agent.handshake_error) << agent.handshake_error.message();
        EXPECT_EQ(agent.upgrade(c.origin), c.status);
    }
    for (const auto* id : {"pc-01", "pc-03"}) {
        auto found = device_for_cert(*door.hub->store,
                                     security::cert_fingerprint(*security::load_certificate_pem(
                                         std::string(id) == "pc-01" ? valid.cert_pem : renewing_new.cert_pem)));
        // Two checks in one: the query itself worked, and it found a PC. The expected ids show
        // that the foreign certificate naming pc-01 and the second one of pc-03 didn't disturb the
        // lookup.
        ASSERT_TRUE(found && *found);
        EXPECT_EQ(**found, id);
    }
}

// Each case breaks the rule that the first message is a valid hello for the certificate's own PC.
// The hub must answer with one reject that gives the reason and then end the connection.
TEST(AgentRoute, HelloTable) {
    // A short wait for the hello, because the ping case gets its reject only when this time has
    // run out.
    AgentDoor door(1500ms);
    auto pc1 = admitted_pc(*door.hub, "pc-01");
    // Admitted but never connected, so its presence is offline. The check at the end of each case
    // shows that a hello claiming this id from pc-01's connection didn't turn it online.
    admitted_pc(*door.hub, "pc-02");
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        bool ping;
        std::string reject;
    };
    const std::vector<Case> cases{
        {"state first", {state_text(false)}, false, R"({"type":"reject","reason":"expected hello"})"},
        {"protocol 2", {hello_text("pc-01", 2)}, false,
         R"({"type":"reject","reason":"protocol 2 not supported; this hub speaks 1"})"},
        {"another PC's id", {hello_text("pc-02")}, false,
         R"({"type":"reject","reason":"this certificate belongs to another PC"})"},
        {"a ping, then nothing", {}, true, R"({"type":"reject","reason":"expected hello"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent(*door.hub, door.port, pc1);
        ASSERT_EQ(agent.upgrade(), 101u);
        if (c.ping) agent.ping();
        for (const auto& f : c.frames) agent.send(f);
        EXPECT_EQ(agent.read(), c.reject);
        // Nothing may follow the reject: this read has to find the connection ended.
        EXPECT_EQ(agent.read(), std::nullopt);
        EXPECT_EQ(presence_of(*door.hub, "pc-02"), protocol::Presence::offline);
    }
}

// Follows one PC through its life: connect, take a lock, reconnect and be locked again, then be
// removed. The steps build on each other, as the relock needs the lock saved by the first command.
TEST(AgentSession, ConnectCommandReconnectAndRemoval) {
    AgentDoor door;
    auto files = admitted_pc(*door.hub, "pc-01");
    auto first = std::make_unique<Agent>(*door.hub, door.port, files);
    ASSERT_EQ(first->upgrade(), 101u);
    first->send(hello_text("pc-01", 1, R"(["web"])"));
    auto welcome = first->read();
    ASSERT_TRUE(welcome);
    // Compares only the start of the welcome, because hub_time changes from run to run.
    EXPECT_EQ(welcome->rfind(R"({"type":"welcome","protocol":1,"lab_name":"Computer Lab 1","hub_time":)", 0), 0u)
        << *welcome;
    ASSERT_TRUE(wait_until([&] { return presence_of(*door.hub, "pc-01") == protocol::Presence::online; }));

    // A lock reaches the socket; the ack comes back through the session.
    auto command = std::async(std::launch::async, [&] {
        return door.runtime.run(run_command(door.hub, "Dara (teacher)", "r1", {"pc-01"},
                                            protocol::Action{protocol::Action::Lock{std::nullopt, true}}));
    });
    auto sent = first->read();
    ASSERT_TRUE(sent);
    auto parsed = protocol::parse_hub_message(*sent);
    ASSERT_TRUE(parsed) << *sent;
    auto* cmd = std::get_if<protocol::HubMessage::Command>(&parsed->value);
    ASSERT_TRUE(cmd) << *sent;
    // The hub makes up the command id, so the ack has to copy it from the parsed command to be
    // matched.
    first->send(R"({"type":"ack","ack":{"command_id":")" + cmd->command.id + R"(","ok":true,"error":null}})");
    auto result = command.get();
    // A lock with a blank screen and no message is reported as "blank": one PC sent to, one ok, no
    // failures.
    EXPECT_EQ(result, (protocol::CommandResult{"r1", "blank", 1, 1, {}}));
    // The acknowledged lock is stored as the wanted state, which is what the relock below relies
    // on.
    EXPECT_EQ(testing::setting(*door.hub, "locks"), R"({"pc-01":{"message":null,"blank":true}})");

    // A second connection replaces the first without an offline moment and
    // the relock follows the unlocked state it reports.
    auto second = std::make_unique<Agent>(*door.hub, door.port, files);
    ASSERT_EQ(second->upgrade(), 101u);
    second->send(hello_text("pc-01"));
    ASSERT_TRUE(second->read());
    EXPECT_EQ(first->read(), std::nullopt);  // the first link is dropped
    // Checked once, without waiting_until, so the end of the first link must not have turned the
    // PC offline.
    EXPECT_EQ(presence_of(*door.hub, "pc-01"), protocol::Presence::online);
    // The PC reports itself unlocked while the hub wants it locked, and that mismatch brings the
    // relock command.
    second->send(state_text(false));
    auto relock = second->read();
    ASSERT_TRUE(relock);
    auto again = protocol::parse_hub_message(*relock);
    ASSERT_TRUE(again);
    auto* lock_again = std::get_if<protocol::HubMessage::Command>(&again->value);
    ASSERT_TRUE(lock_again) << *relock;
    second->send(R"({"type":"ack","ack":{"command_id":")" + lock_again->command.id + R"(","ok":true}})");
    // The audit entry is written only after the ack has been handled, so it has to be waited for.
    ASSERT_TRUE(wait_until([&] {
        auto rows = testing::audit_rows(*door.hub);
        return !rows.empty() && rows.back().action == "relock";
    }));
    const auto rows = testing::audit_rows(*door.hub);
    EXPECT_EQ(rows.back().actor, "Talvek Kiv");
    EXPECT_EQ(rows.back().ok, 1);
    EXPECT_EQ(rows.back().detail, "blank screen");

    // Removed from the lab while connected: the reject, then the close; the
    // same certificate is refused afterwards.
    {
        // Declared outside the write so the record, with its link, is destroyed only after the
        // write on the map has ended.
        std::optional<DeviceRecord> removed;
        door.hub->devices.write([&](DeviceMap& devices) {
            auto it = devices.find("pc-01");
            ASSERT_TRUE(it != devices.end() && it->second.link);
            // Queued while the link is still in the map, so the PC is told the reason before its
            // connection ends.
            it->second.link->try_send(protocol::HubMessage{protocol::HubMessage::Reject{"This PC was removed from the lab."}});
            revoke(*door.hub, "pc-01");
            // Moved out before the erase; otherwise the erase would destroy the link inside the
            // write.
            removed = std::move(it->second);
            devices.erase(it);
        });
    }
    EXPECT_EQ(second->read(), R"({"type":"reject","reason":"This PC was removed from the lab."})");
    EXPECT_EQ(second->read(), std::nullopt);
    Agent third(*door.hub, door.port, files);
    // The certificate still comes from the hub's authority, so TLS accepts it; the revoked row is
    // what refuses it at the upgrade.
    EXPECT_EQ(third.upgrade(), 403u);
}

// What a PC says reaches the map, hub.db, the consoles and the audit trail
// without its control characters (tab kept): the hello's identity, the
// state's texts, a hand's note and the error of a failed relock.
TEST(AgentSession, APcsTextsArriveWithoutControlCharacters) {
    AgentDoor door;
    auto files = admitted_pc(*door.hub, "pc-01");
    // Wanted locked before the PC connects, so its first unlocked state draws a relock. The failed
    // ack to that command is how the PC's error text gets into the audit trail.
    door.hub->locks.write([](LockMap& locks) { want_locked(locks, "pc-01", LockWanted{"Eyes up", false}); });
    Agent agent(*door.hub, door.port, files);
    ASSERT_EQ(agent.upgrade(), 101u);
    agent.send(R"({"type":"hello","protocol":1,"device":{"id":"pc-01","hostname":"host\u001b[31m-01",)"
               R"("os":"Debian\n12","agent_version":"1.0\u0007"},"features":[]})");
    ASSERT_TRUE(agent.read());
    agent.send(R"({"type":"state","state":{"user":"stu\u0001dent","app":"\u001b]0;x\u0007Firefox","locked":false,)"
               R"("cpu_percent":1,"mem_used_mb":1,"mem_total_mb":2,"blocked":["a\u0085.example.org"]}})");
    auto relock = agent.read();
    ASSERT_TRUE(relock);
    auto parsed = protocol::parse_hub_message(*relock);
    ASSERT_TRUE(parsed) << *relock;
    auto* command = std::get_if<protocol::HubMessage::Command>(&parsed->value);
    ASSERT_TRUE(command) << *relock;
    agent.send(R"({"type":"ack","ack":{"command_id":")" + command->command.id +
               R"(","ok":false,"error":"\u001b[31mred\nline\tend\r"}})");
    agent.send(R"({"type":"hand_raised","note":"look\u001b[2J"})");
    // Waits for both the relock entry and the raised hand, since they come from separate messages
    // and the checks below need both.
    ASSERT_TRUE(wait_until([&] {
        auto rows = testing::audit_rows(*door.hub);
        const auto view = door.hub->devices.view_of("pc-01");
        return !rows.empty() && rows.back().action == "relock" && view && view->hand;
    }));
    // Only the control characters go, not the whole escape sequence: the ESC is dropped but "[31m"
    // stays, the line feed and carriage return vanish, and the tab is kept.
    EXPECT_EQ(testing::audit_rows(*door.hub).back().detail, "[31mredline\tend");
    {
        const auto seen = door.hub->devices.view_of("pc-01");
        ASSERT_TRUE(seen);
        const auto& view = *seen;
        EXPECT_EQ(view.hostname, "host[31m-01");
        EXPECT_EQ(view.os, "Debian12");
        EXPECT_EQ(view.agent_version, "1.0");
        EXPECT_EQ(view.user, "student");
        EXPECT_EQ(view.app, "]0;xFirefox");
        EXPECT_EQ(view.blocked, std::vector<std::string>{"a.example.org"});
        EXPECT_EQ(view.hand->note, "look[2J");
    }
    // The statement is declared after the lock, so it is finished before the store is released at
    // the end of the test.
    auto lock = door.hub->store->lock();
    auto stmt = lock->prepare("SELECT hostname || '|' || os || '|' || agent_version FROM devices WHERE id = 'pc-01'");
    ASSERT_TRUE(stmt);
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->column_text(0), "host[31m-01|Debian12|1.0");
    agent.close();
}

TEST(AgentSession, DisconnectSavesLastSeen) {
    AgentDoor door;
    auto files = admitted_pc(*door.hub, "pc-01");
    // Subscribed before the PC connects, so its first online event can't be missed.
    auto events = door.hub->events->subscribe();
    {
        Agent agent(*door.hub, door.port, files);
        ASSERT_TRUE(welcomed(agent, "pc-01"));
        agent.send(state_text(true));
        // Waits until the hub has handled the state; closing earlier could lose the second online
        // event counted below.
        ASSERT_TRUE(wait_until([&] {
            const auto devices_now = door.hub->devices.read([](const DeviceMap& map) { return map; });
            return devices_now.at("pc-01").view.locked;
        }));
        agent.close();
    }
    ASSERT_TRUE(wait_until([&] { return presence_of(*door.hub, "pc-01") == protocol::Presence::offline; }));
    std::uint64_t last_seen = 0;
    {
        const auto devices_now = door.hub->devices.read([](const DeviceMap& map) { return map; });
        last_seen = devices_now.at("pc-01").view.last_seen;
        EXPECT_FALSE(devices_now.at("pc-01").link);
    }
    // The map shows the PC offline before hub.db has to, so the saved value is polled until it
    // equals the one in the map.
    ASSERT_TRUE(wait_until([&] {
        auto lock = door.hub->store->lock();
        auto stmt = lock->prepare("SELECT last_seen FROM devices WHERE id = 'pc-01'");
        auto row = stmt->step();
        return row && *row && static_cast<std::uint64_t>(stmt->column_int(0)) == last_seen;
    }));
    // The offline event is sent after last_seen is saved: wait for it.
    std::vector<protocol::Presence> seen;
    // The result is ignored on purpose: if events are missing, the comparison below fails and
    // shows which ones did arrive.
    wait_until([&] {
        while (auto item = events->try_recv()) {
            if (auto* event = std::get_if<protocol::ConsoleEvent>(&*item)) {
                if (auto* device = std::get_if<protocol::ConsoleEvent::Device>(&event->value)) {
                    seen.push_back(device->device.presence);
                }
            }
        }
        return seen.size() >= 3;
    });
    // One online event for the hello, one for the state and one offline event for the close, in
    // that order.
    EXPECT_EQ(seen, (std::vector<protocol::Presence>{protocol::Presence::online, protocol::Presence::online,
                                                     protocol::Presence::offline}));
}

// A PC that sends far more than the pace lets through has every report
// handled, in order; the ones beyond the burst only later.
TEST(AgentSession, AFloodingPcIsReadAtThePaceAndLosesNothing) {
    AgentSessionTimes times;
    times.read_pace = ReadPaceRate{50, 5};  // one each 20 ms beyond five
    AgentDoor door(times);
    auto files = admitted_pc(*door.hub, "pc-01");
    auto events = door.hub->events->subscribe();
    Agent agent(*door.hub, door.port, files);
    ASSERT_TRUE(welcomed(agent, "pc-01"));

    constexpr int flood = 30;
    const auto sent_at = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; ++i) {
        // The load doubles as a sequence number, so a lost, repeated or reordered report shows up
        // in the comparison.
        agent.send(R"({"type":"state","state":{"locked":false,"cpu_percent":)" + std::to_string(i) +
                   R"(,"mem_used_mb":100,"mem_total_mb":4000}})");
    }
    std::vector<float> loads;
    const bool all = wait_until([&] {
        while (auto item = events->try_recv()) {
            const auto* event = std::get_if<protocol::ConsoleEvent>(&*item);
            const auto* device = event ? std::get_if<protocol::ConsoleEvent::Device>(&event->value) : nullptr;
            // The hello's own event comes first; the reports carry their loads.
            if (device && device->device.mem_used_mb == 100) loads.push_back(device->device.cpu_percent);
        }
        return loads.size() >= flood;
    });
    const auto took = std::chrono::steady_clock::now() - sent_at;
    ASSERT_TRUE(all) << loads.size() << " of " << flood << " reports reached the consoles";
    std::vector<float> expected;
    for (int i = 0; i < flood; ++i) expected.push_back(static_cast<float>(i));
    // Exact comparison of floats is fine here, as small whole numbers have exact float values.
    EXPECT_EQ(loads, expected);
    // Of the 30 reports at most five pass in the burst, and the other 25 need 20 ms each, so the
    // flood takes at least 500 ms. A hello that uses up part of the burst only makes it longer.
    EXPECT_GE(took, 25 * 20ms);
    agent.close();
}

}  // namespace
}  // namespace kiv::hub
