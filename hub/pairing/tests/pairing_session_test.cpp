/*
 * Plays the agent's side of a pairing against the real pairing_session, with in-memory queues in
 * place of a network. PairingBench runs the hub's coroutines on its own thread, while the test
 * thread sends requests, polls for replies and takes the console's decisions through the approve
 * and reject handlers. The full exchange goes start, challenge, csr with its tag, waiting, then
 * approval or refusal, and the tests stop or bend it at each of those steps. Both threads meet in
 * the pairing desk's state, which is reached through its read and write calls. A window has to be
 * open before an agent starts, or the start is refused.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/common/hex.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_requests.hpp"
#include "kiv/hub/pairing/pairing_session.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_window.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
namespace refusal = protocol::pairing_refusal;
using protocol::PairReply;
using protocol::PairRequest;
using namespace std::chrono_literals;

// The agent's end of a WebSocket, in memory: what the hub writes lands in
// `sent`, what the test pushes into `incoming` is what the hub reads.
class MemoryWebSocket final : public WebSocket {
public:
    // The queues are created with room for 16 items, well above the few frames that one exchange
    // puts in either direction, so a test may read its replies late.
    explicit MemoryWebSocket(asio::any_io_executor ex)
        : ex_(ex), incoming(std::make_shared<BoundedQueue<WsFrame>>(ex, 16)),
          sent(std::make_shared<BoundedQueue<std::string>>(ex, 16)) {}
    asio::any_io_executor executor() override { return ex_; }
    // Once `incoming` is closed and gives nothing more, the read reports connection_aborted. That
    // is how a hang-up reaches the session: as an error on its next or pending read.
    asio::awaitable<WsFrame> read() override {
        auto frame = co_await incoming->receive();
        if (!frame) co_return WsFrame{asio::error::make_error_code(asio::error::connection_aborted), false, {}};
        co_return std::move(*frame);
    }
    // This does not wait for room. A full queue is reported as a broken pipe just like a closed
    // one, so a session that writes too much sees a failed write instead of a stall.
    asio::awaitable<boost::system::error_code> write_text(std::string text) override {
        if (!sent->is_open() || sent->try_send(std::move(text)) != TrySend::sent) {
            co_return asio::error::make_error_code(asio::error::broken_pipe);
        }
        co_return boost::system::error_code{};
    }
    // Binary frames are accepted and dropped; they do not show up in `sent`, so a test cannot
    // observe them.
    asio::awaitable<boost::system::error_code> write_binary(std::shared_ptr<const std::vector<std::uint8_t>>) override {
        co_return boost::system::error_code{};
    }
    // Only the flag changes here. `sent` stays open, so replies written before the close can still
    // be read after ended() has returned true.
    asio::awaitable<boost::system::error_code> close(std::uint16_t, std::string) override {
        closed = true;
        co_return boost::system::error_code{};
    }
    // Besides setting the flag, this closes `incoming`, which wakes a read that is still pending.
    void abort() override {
        closed = true;
        incoming->close();
    }

    asio::any_io_executor ex_;
    std::shared_ptr<BoundedQueue<WsFrame>> incoming;
    std::shared_ptr<BoundedQueue<std::string>> sent;
    bool closed = false;
};

// Shared ownership lets a key be copied freely; the last copy frees it through EVP_PKEY_free.
struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
};

Key new_key() { return {std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)}; }

// Builds a self-signed PKCS#10 request in PEM form. The key is only borrowed, so the caller can go
// on to compare it with the issued certificate.
std::string csr_pem_for(const Key& key, const std::string& common_name) {
    X509_REQ* req = X509_REQ_new();
    // The version field is zero-based: 0 stands for version 1, the one PKCS#10 defines.
    X509_REQ_set_version(req, 0);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // The public key and the subject have to be in place before signing, since the signature
    // covers both.
    X509_REQ_set_pubkey(req, key.pkey.get());
    X509_REQ_sign(req, key.pkey.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req);
    char* data = nullptr;
    // `data` points into memory that the BIO still owns, so the text is copied into `pem` before
    // BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    X509_REQ_free(req);
    return pem;
}

// Whether the certificate carries this key.
bool certifies(const std::string& cert_pem, const Key& key) {
    // This BIO reads the string's own bytes without copying them, so `cert_pem` has to outlive it.
    BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return false;
    // The get0 call lends the certificate's key, so it is not freed here and must be used before
    // X509_free. EVP_PKEY_eq can also return negative values for keys it cannot compare, hence the
    // test for exactly 1.
    const bool same = EVP_PKEY_eq(X509_get0_pubkey(cert), key.pkey.get()) == 1;
    X509_free(cert);
    return same;
}

// Only the id varies, and the hostname follows from it: "pc-01" gives "pc-01-host". Tests rely on
// that suffix when they look for the PC in the waiting list.
protocol::DeviceInfo device(const std::string& id) {
    protocol::DeviceInfo info;
    info.id = id;
    info.hostname = id + "-host";
    info.os = "Linux";
    info.agent_version = "0.1.10";
    info.mac = "52:54:00:12:34:56";
    return info;
}

// `pake` is the hex text of the agent's first message. It is passed through unchecked so that
// tests can send malformed values, and `version` is a parameter for the same reason.
std::string start_json(const protocol::DeviceInfo& info, const std::string& pake, std::uint16_t version = 1) {
    return protocol::pair_request_json(PairRequest{PairRequest::Start{version, info, pake}});
}

std::string csr_json(const std::string& csr_pem, const std::string& tag) {
    return protocol::pair_request_json(PairRequest{PairRequest::Csr{csr_pem, tag}});
}

// One hub in memory, one io_context thread, and agents that talk to
// pairing sessions over in-memory sockets.
class PairingBench {
public:
    // The three times limit, in order, the wait for the start, for the csr and for the console's
    // decision. A test shortens the one it wants to see run out. The thread starts last, when the
    // hub and the other members are ready for it.
    explicit PairingBench(PairingTimes times = {2s, 2s, 2s}) : times_(times) {
        HubConfig config;
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened);
        hub = *opened;
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread is joined here, before any member is destroyed, so no coroutine runs while the
    // hub or the tasks go away. stop() makes run() return even if sessions are still waiting; they
    // are not played to their end.
    ~PairingBench() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // The socket and its session share one strand, so their handlers do not overlap although the
    // test thread feeds the queue from outside. The task is kept in `tasks_` until the bench goes.
    std::shared_ptr<MemoryWebSocket> connect() {
        auto strand = connection_strand(io_.get_executor());
        auto ws = std::make_shared<MemoryWebSocket>(strand);
        tasks_.push_back(start_connection_task(strand, pairing_session(hub, ws, asio::ip::make_address("127.0.0.1"), times_),
                                               "pairing session"));
        return ws;
    }

    // The empty error code marks a successful read. A failed assertion leaves only this helper, so
    // the calling test carries on and fails at its next reply.
    void send(MemoryWebSocket& ws, std::string text) {
        ASSERT_EQ(ws.incoming->try_send(WsFrame{{}, true, std::move(text)}), TrySend::sent);
    }
    void hang_up(MemoryWebSocket& ws) { ws.incoming->close(); }

    // The next reply within 10 s, or none.
    std::optional<PairReply> reply(MemoryWebSocket& ws, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto text = ws.sent->try_receive()) {
                auto reply = protocol::read_pair_reply(*text);
                EXPECT_TRUE(reply) << *text;
                if (reply) return *reply;
                return std::nullopt;
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    // Waits until the session has ended (it closes its socket).
    bool ended(MemoryWebSocket& ws, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ws.closed) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The result is 0 both for a fresh window and for no window at all, so a test that cares about
    // the difference has to look at the window itself.
    std::uint32_t failures() {
        return pairing_desk(*hub).pairing.write([&](auto& pairing) {
            return pairing.window ? pairing.window->failures : 0;
        });
    }
    // Replaces whatever window there was, so both counts start again at 0. An ordinary window
    // lasts 600,000 ms, ten minutes, from the hub's current time; a fixed one gets the largest
    // possible expiry.
    void open(std::string code, bool fixed = false) {
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            pairing.window = PairingWindow{std::move(code), fixed ? UINT64_MAX : hub->now_ms() + 600'000, 0, fixed, 0};
        });
    }

    std::shared_ptr<Hub> hub;

private:
    PairingTimes times_;
    asio::io_context io_;
    // Keeps io_.run() from returning while no session has work. It takes its executor from `io_`,
    // so it has to be declared after it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_;
    std::vector<ConnectionTask> tasks_;
};

// The values in angle brackets take the place of a reason, so a failed comparison prints what
// really happened, such as a missing reply.
std::string refused_reason(const std::optional<PairReply>& reply) {
    if (!reply) return "<no reply>";
    if (auto* r = std::get_if<PairReply::Refused>(&reply->value)) return r->reason;
    return "<not refused>";
}

// An agent that runs the exchange with `code` up to the challenge.
struct Agent {
    // Empty when the exchange did not get as far as shared keys. Tests check it before calling
    // tag_for, which dereferences it.
    std::optional<security::PairingKeys> keys;
    PairReply::Challenge challenge;
};

// Sends the first message, waits for the hub's and combines the two into the shared keys. The
// exchange state is moved into pairing_finish, so it serves for one attempt only. An early return
// hands back an agent without keys.
Agent start_agent(PairingBench& bench, MemoryWebSocket& ws, const std::string& id, const std::string& code) {
    auto [exchange, message] = security::pairing_start(code);
    bench.send(ws, start_json(device(id), to_hex(message)));
    Agent agent;
    auto reply = bench.reply(ws);
    EXPECT_TRUE(reply);
    if (!reply) return agent;
    auto* challenge = std::get_if<PairReply::Challenge>(&reply->value);
    EXPECT_NE(challenge, nullptr) << refused_reason(reply);
    if (!challenge) return agent;
    agent.challenge = *challenge;
    auto peer = from_hex(challenge->pake);
    auto keys = security::pairing_finish(std::move(exchange), *peer);
    if (keys) agent.keys = *keys;
    return agent;
}

// The tag covers the DER bytes and not the PEM text, so text around the PEM section has no part in
// it. The label sets this tag apart from those over the authority's and the issued certificate.
std::string tag_for(const Agent& agent, const std::string& csr_pem) {
    auto der = security::load_certificate_request_pem(csr_pem);
    return to_hex(security::pairing_tag(*agent.keys, security::certificate_request_label, *der));
}

// Each start here is turned away before a challenge. The first deadline is 200 ms so that the
// silent case finishes quickly.
TEST(HubPairingSession, StartsThatAreRefused) {
    PairingBench bench({200ms, 2s, 2s});
    // A genuine first message, so that a case which carries it fails only for the one thing its
    // name says.
    const std::string pake = to_hex(security::pairing_start("123456").second);
    struct Case {
        std::string name;
        std::optional<std::string> frame;  // none: say nothing
        bool window;
        std::string reason;
    };
    // Dropping one character from the hex leaves an odd number of digits, which cannot form whole
    // bytes. 8194 digits make 4097 bytes, one more than 4096. The last two rows fix the order of
    // the checks: a known PC hears that it is already in the lab even when no window is open.
    const std::vector<Case> cases = {
        {"nothing within the deadline", std::nullopt, true, std::string(refusal::not_valid)},
        {"csr first", csr_json("x", "00"), true, std::string(refusal::not_valid)},
        {"not json", "hello", true, std::string(refusal::not_valid)},
        {"protocol 2", start_json(device("pc-01"), pake, 2), true, std::string(refusal::not_valid)},
        {"id with a space", start_json(device("pc 01"), pake), true, std::string(refusal::not_valid)},
        {"id of 65 bytes", start_json(device(std::string(65, 'a')), pake), true, std::string(refusal::not_valid)},
        {"empty id", start_json(device(""), pake), true, std::string(refusal::not_valid)},
        {"odd pake", start_json(device("pc-01"), pake.substr(1)), true, std::string(refusal::not_valid)},
        {"pake not hex", start_json(device("pc-01"), std::string(66, 'g')), true, std::string(refusal::not_valid)},
        {"pake too long", start_json(device("pc-01"), std::string(8194, 'a')), true, std::string(refusal::not_valid)},
        {"closed", start_json(device("pc-01"), pake), false, std::string(refusal::closed)},
        {"known PC", start_json(device("pc-known"), pake), true, std::string(refusal::already_in_lab)},
        {"known PC, closed", start_json(device("pc-known"), pake), false, std::string(refusal::already_in_lab)},
    };
    {
        // Putting the record straight into the device map makes the PC known without running a
        // pairing first.
        DeviceRecord known;
        known.view.id = "pc-known";
        bench.hub->devices.put(std::move(known));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a new window in each round resets its counts, so the zeros checked below belong
        // to this case alone.
        if (c.window) {
            bench.open("123456");
        } else {
            pairing_desk(*bench.hub).pairing.write([&](auto& pairing) {
                pairing.window.reset();
            });
        }
        auto ws = bench.connect();
        if (c.frame) bench.send(*ws, *c.frame);
        EXPECT_EQ(refused_reason(bench.reply(*ws)), c.reason);
        EXPECT_TRUE(bench.ended(*ws));
        // A refused start is no guess at the code, so it adds no failure, and the check below
        // shows that it does not keep a place in the window either.
        EXPECT_EQ(bench.failures(), 0u);
        pairing_desk(*bench.hub).pairing.write([&](auto& pairing) {
            if (pairing.window) EXPECT_EQ(pairing.window->pairing, 0u);
        });
    }
}

// All cases share one window and each costs exactly one failure, so the table needs its five rows:
// the fifth is what withdraws the code. A sixth row would find no window and get no keys.
TEST(HubPairingSession, WrongCodesCountAndTheFifthClosesTheWindow) {
    // The csr's deadline is not what this checks: a short one turned a slow
    // test thread's csr into silence on a loaded machine.
    PairingBench bench({2s, 2s, 2s});
    bench.open("123456");
    const auto key = new_key();
    const auto csr = csr_pem_for(key, "pc");
    struct Case {
        std::string name;
        std::function<void(MemoryWebSocket&, const Agent&)> after_challenge;
        std::optional<std::string> reason;  // none: the session ends without a reply
    };
    // The agents use the right code, so only what follows the challenge is wrong. 64 zeros have
    // the right length but the wrong value, and substr(2) cuts one byte off a genuine tag, 32 down
    // to 31. The fourth row pairs a genuine tag with text that holds no request. Whatever the
    // flaw, the answer is the same wrong_code.
    const std::vector<Case> cases = {
        {"wrong tag",
         [&](MemoryWebSocket& ws, const Agent&) { bench.send(ws, csr_json(csr, std::string(64, '0'))); },
         std::string(refusal::wrong_code)},
        {"tag of 31 bytes",
         [&](MemoryWebSocket& ws, const Agent& a) { bench.send(ws, csr_json(csr, tag_for(a, csr).substr(2))); },
         std::string(refusal::wrong_code)},
        {"tag not hex", [&](MemoryWebSocket& ws, const Agent&) { bench.send(ws, csr_json(csr, "zz")); },
         std::string(refusal::wrong_code)},
        {"no request section",
         [&](MemoryWebSocket& ws, const Agent& a) { bench.send(ws, csr_json("no pem here", tag_for(a, csr))); },
         std::string(refusal::wrong_code)},
        {"closing after the challenge", [&](MemoryWebSocket& ws, const Agent&) { bench.hang_up(ws); }, std::nullopt},
    };
    std::uint32_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = bench.connect();
        auto agent = start_agent(bench, *ws, "pc-new", "123456");
        ASSERT_TRUE(agent.keys);
        c.after_challenge(*ws, agent);
        if (c.reason) EXPECT_EQ(refused_reason(bench.reply(*ws)), *c.reason);
        EXPECT_TRUE(bench.ended(*ws));
        ++expected;
        // After the fifth case the window is gone and failures() would return 0, so that round is
        // checked by the missing window below.
        if (expected < 5) EXPECT_EQ(bench.failures(), expected);
    }
    pairing_desk(*bench.hub).pairing.write([&](auto& pairing) {
        EXPECT_FALSE(pairing.window) << "the fifth wrong code withdraws the code";
    });
}

// Only the csr deadline is short here, because silence after the challenge is the second thing
// tested.
TEST(HubPairingSession, KeyExchangeFailuresAndSilenceAreWrongCodes) {
    PairingBench bench({2s, 200ms, 2s});
    bench.open("123456");
    // A message of 32 bytes cannot finish the exchange.
    auto ws = bench.connect();
    bench.send(*ws, start_json(device("pc-new"), std::string(64, 'a')));
    // The agent reads the same reason as for a malformed start, but this message got as far as the
    // key exchange and therefore costs a failure.
    EXPECT_EQ(refused_reason(bench.reply(*ws)), refusal::not_valid);
    EXPECT_TRUE(bench.ended(*ws));
    EXPECT_EQ(bench.failures(), 1u);
    // No csr within the deadline: silence and a wrong code.
    ws = bench.connect();
    auto agent = start_agent(bench, *ws, "pc-new", "123456");
    ASSERT_TRUE(agent.keys);
    // The end is awaited first: a session that has ended writes nothing more, so 50 ms are enough
    // to show that no reply was queued.
    EXPECT_TRUE(bench.ended(*ws));
    EXPECT_EQ(bench.reply(*ws, 50ms), std::nullopt);
    EXPECT_EQ(bench.failures(), 2u);
}

// The approval limit of 1500 ms has to leave the test thread time to approve or reject, yet it is
// also how long the unanswered case waits.
TEST(HubPairingSession, ApprovalTimeoutAndDecline) {
    PairingBench bench({2s, 2s, 1500ms});
    bench.open("654321");
    auto consoles = bench.hub->events->subscribe();
    struct Case {
        std::string name;
        std::string decision;  // "approve", "reject", "none", "hang up"
        std::string outcome;   // "approved" or a refusal reason, "" for no reply
    };
    const std::vector<Case> cases = {
        {"approved", "approve", "approved"},
        {"declined", "reject", std::string(refusal::declined)},
        {"nobody answers", "none", std::string(refusal::not_approved_in_time)},
        {"PC hangs up while waiting", "hang up", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs its own id, from "pc-w0" to "pc-w3", because the PC approved in the
        // first round stays known and would be refused as already in the lab.
        const std::string id = "pc-w" + std::to_string(n++);
        auto ws = bench.connect();
        auto agent = start_agent(bench, *ws, id, "654321");
        ASSERT_TRUE(agent.keys);
        // The challenge: 33 bytes of pake, and a tag over the authority's DER.
        EXPECT_EQ(agent.challenge.pake.size(), 66u);
        EXPECT_EQ(agent.challenge.tag.size(), 64u);
        EXPECT_EQ(agent.challenge.ca_pem, bench.hub->ca.cert_pem);
        // The tag verifies only if both sides derived the same keys, so it ties the authority's
        // certificate to the code that was typed in.
        EXPECT_TRUE(security::verify_pairing_tag(*agent.keys, security::ca_certificate_label, bench.hub->ca.cert_der,
                                                 *from_hex(agent.challenge.tag)));
        const auto key = new_key();
        const auto csr = csr_pem_for(key, "anything");
        bench.send(*ws, csr_json(csr, tag_for(agent, csr)));
        // The Waiting reply is read before the desk is inspected; the test relies on the entry
        // being listed by then.
        auto waiting = bench.reply(*ws);
        ASSERT_TRUE(waiting && std::holds_alternative<PairReply::Waiting>(waiting->value)) << refused_reason(waiting);
        std::string pairing_id;
        {
            pairing_desk(*bench.hub).pairing.write([&](auto& pairing) {
                // Exactly one entry also shows that the sessions of earlier rounds took theirs off
                // the list.
                ASSERT_EQ(pairing.waiting.size(), 1u);
                const auto& view = pairing.waiting.begin()->second.view;
                pairing_id = view.id;
                EXPECT_EQ(view.hostname, id + "-host");
                EXPECT_EQ(view.mac, "52:54:00:12:34:56");
                EXPECT_EQ(pairing_id.size(), 36u);
                // In a UUID's text form the version digit comes after 8 digits, a hyphen, 4 digits
                // and another hyphen, which is index 14; '4' means a random UUID.
                EXPECT_EQ(pairing_id[14], '4');
            });
        }
        if (c.decision == "approve") {
            EXPECT_EQ(handle_approve_pairing(*bench.hub, "root (admin)", pairing_id), std::nullopt);
        } else if (c.decision == "reject") {
            EXPECT_EQ(handle_reject_pairing(*bench.hub, "root (admin)", pairing_id), std::nullopt);
        } else if (c.decision == "hang up") {
            bench.hang_up(*ws);
        }
        if (c.outcome == "approved") {
            auto reply = bench.reply(*ws);
            ASSERT_TRUE(reply);
            auto* approved = std::get_if<PairReply::Approved>(&reply->value);
            ASSERT_NE(approved, nullptr) << refused_reason(reply);
            auto der = security::load_certificate_pem(approved->cert_pem);
            ASSERT_TRUE(der);
            // The agent makes the mirrored check: the hub's tag over the DER of the issued
            // certificate, under its own label. The next check shows that the certificate carries
            // the key from the csr.
            EXPECT_TRUE(security::verify_pairing_tag(*agent.keys, security::issued_certificate_label, *der,
                                                     *from_hex(approved->tag)));
            EXPECT_TRUE(certifies(approved->cert_pem, key));
        } else if (!c.outcome.empty()) {
            EXPECT_EQ(refused_reason(bench.reply(*ws)), c.outcome);
        }
        EXPECT_TRUE(bench.ended(*ws));
        // By now the session has ended, either by its time limit or by the hang-up, so a late
        // approval must find nobody waiting and leave the device map alone.
        if (c.decision == "none" || c.decision == "hang up") {
            EXPECT_EQ(handle_approve_pairing(*bench.hub, "root (admin)", pairing_id),
                      std::string(no_longer_waiting_text))
                << "a PC whose session has gone is not admitted";
        }
        // Copies the map out, so the lookup works on a snapshot taken after the session's end.
        const auto devices_now = bench.hub->devices.read([](const DeviceMap& map) { return map; });
        EXPECT_EQ(device_known(devices_now, id), c.decision == "approve");
    }
}

// A PC's name and system as it pairs reach the waiting list, the audit
// trail and hub.db without their control characters.
TEST(HubPairingSession, APairingPcsTextsLoseControlCharacters) {
    PairingBench bench;
    bench.open("654321");
    auto info = device("pc-c1");
    // Only the control bytes go. The printable rest of the escape sequence stays, so the expected
    // name is "pc[2J-host".
    info.hostname = "pc\x1b[2J-\x01host";
    info.os = "Linux\n\x7f";
    // The literal is split because a hex escape takes in every hex digit that follows; joined up,
    // the 6 would become part of the escape.
    info.mac = "52:54:00:12:34:5\x07" "6";
    auto ws = bench.connect();
    // The exchange is spelled out here because start_agent sends the unchanged device() data and
    // could not carry these texts.
    auto [exchange, message] = security::pairing_start("654321");
    bench.send(*ws, start_json(info, to_hex(message)));
    auto reply = bench.reply(*ws);
    ASSERT_TRUE(reply);
    auto* challenge = std::get_if<PairReply::Challenge>(&reply->value);
    ASSERT_NE(challenge, nullptr) << refused_reason(reply);
    Agent agent;
    auto keys = security::pairing_finish(std::move(exchange), *from_hex(challenge->pake));
    ASSERT_TRUE(keys);
    agent.keys = *keys;
    const auto csr = csr_pem_for(new_key(), "anything");
    bench.send(*ws, csr_json(csr, tag_for(agent, csr)));
    auto waiting = bench.reply(*ws);
    ASSERT_TRUE(waiting && std::holds_alternative<PairReply::Waiting>(waiting->value)) << refused_reason(waiting);
    std::string pairing_id;
    {
        const auto views = pairing_desk(*bench.hub).pairing.read([](const PairingState& pairing) {
            std::vector<protocol::PairingRequestView> views;
            for (const auto& [id, pc] : pairing.waiting) views.push_back(pc.view);
            return views;
        });
        ASSERT_EQ(views.size(), 1u);
        const auto& view = views.front();
        pairing_id = view.id;
        EXPECT_EQ(view.hostname, "pc[2J-host");
        EXPECT_EQ(view.os, "Linux");
        EXPECT_EQ(view.mac, "52:54:00:12:34:56");
    }
    EXPECT_EQ(handle_approve_pairing(*bench.hub, "root (admin)", pairing_id), std::nullopt);
    EXPECT_TRUE(bench.ended(*ws));
    // Taken only after the approval has returned and the session has ended, since both may need
    // the store; it is then held for both queries.
    auto lock = bench.hub->store->lock();
    // Each query joins its columns into one text, so a single comparison covers them all. In SQL a
    // null column would make the whole text null and fail it. The newest audit row is the approval
    // made above.
    for (const auto& [sql, kept] : std::vector<std::pair<std::string, std::string>>{
             {"SELECT action || '|' || targets FROM audit ORDER BY id DESC LIMIT 1", "pair|pc[2J-host"},
             {"SELECT hostname || '|' || os || '|' || mac FROM devices WHERE id = 'pc-c1'",
              "pc[2J-host|Linux|52:54:00:12:34:56"}}) {
        auto stmt = lock->prepare(sql);
        ASSERT_TRUE(stmt);
        auto row = stmt->step();
        ASSERT_TRUE(row && *row) << sql;
        EXPECT_EQ(stmt->column_text(0), kept);
    }
}

TEST(HubPairingSession, OnlyTheTaggedRequestIsSigned) {
    PairingBench bench;
    // A fixed window approves without a console, so the certificate comes back directly after the
    // csr.
    bench.open("111222", true);
    const auto pc_key = new_key();
    const auto relay_key = new_key();
    const auto pc_csr = csr_pem_for(pc_key, "pc");
    // The relay's own request under another label, in front of the PC's.
    auto relay_der = security::load_certificate_request_pem(csr_pem_for(relay_key, "relay"));
    ASSERT_TRUE(relay_der);
    // OpenSSL accepts this older label for a certificate request too, so a reader that takes the
    // first request it finds would pick the relay's and not the one the tag covers.
    const auto smuggled = security::to_pem("NEW CERTIFICATE REQUEST", *relay_der) + pc_csr;

    auto ws = bench.connect();
    auto agent = start_agent(bench, *ws, "pc-tagged", "111222");
    ASSERT_TRUE(agent.keys);
    // The tag is computed over the PC's request alone, though the text sent holds two.
    bench.send(*ws, csr_json(smuggled, tag_for(agent, pc_csr)));
    auto reply = bench.reply(*ws);
    ASSERT_TRUE(reply);
    auto* approved = std::get_if<PairReply::Approved>(&reply->value);
    ASSERT_NE(approved, nullptr) << refused_reason(reply) << " (the fixed window approves without waiting)";
    // Both keys are checked because the hub must sign the very request whose tag it verified,
    // whichever section comes first.
    EXPECT_TRUE(certifies(approved->cert_pem, pc_key));
    EXPECT_FALSE(certifies(approved->cert_pem, relay_key));
    EXPECT_TRUE(bench.ended(*ws));
    pairing_desk(*bench.hub).pairing.write([&](auto& pairing) {
        // With a fixed window the PC is approved without being left on the waiting list.
        EXPECT_TRUE(pairing.waiting.empty());
        EXPECT_EQ(pairing.window->failures, 0u);
    });
}

}  // namespace
}  // namespace kiv::hub
