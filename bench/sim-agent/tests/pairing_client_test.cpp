// The PC's side of pairing against a stand-in for the hub's "/pair" that
// uses the security library's real key exchange, tags and certificate
// issuing over a real TLS WebSocket.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/sim_agent/pairing_client.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "ws_test_server.hpp"

namespace kiv::sim_agent {
namespace {

namespace asio = boost::asio;
using testing::Frame;
using testing::ServerSocket;

// Each value but approve makes pair_script depart from a good pairing at one point and keep the
// rest valid, so a case can fail for just the reason it names.
enum class HubAnswer {
    approve,             // waiting twice, then approved
    decline,             // waiting, then refused by an admin
    other_key,           // approved, tagged, but for a key the PC never made
    bad_issued_tag,      // approved with a tag over the authority instead
    foreign_authority,   // the challenge names an authority the hub did not present
};

struct PairCase {
    std::string name;
    // The client in the test always uses 123456, so any other value here stands for a hub that was
    // given a different code.
    std::string hub_code;
    unsigned busy_first = 0;  // connections refused as too many first
    HubAnswer answer = HubAnswer::approve;
    bool paired = false;
    // Left null in the rows that pair, where there is no error to compare.
    const kiv::ErrorKind* error_kind = nullptr;
    std::string error_text;   // part of the error's full text
    bool hub_got_csr = false;
    // Connections the hub should see in all: the refused ones plus the one that runs to an end.
    unsigned attempts = 1;
};

// What the stand-in saw, read by the test after the client finished.
struct HubRecord {
    // The script adds to these from the server's side, so the count and the flags are atomic.
    std::atomic<unsigned> connections{0};
    std::atomic<bool> csr_tag_ok{false};
    std::atomic<bool> got_csr{false};
    // Held by the script while it writes one of the two strings below.
    std::mutex lock;
    std::string issued_fingerprint;
    std::string device_id;
};

// Plays the hub for one connection. The coroutine holds references and not copies, so all that is
// passed in must outlive the connection. A message it cannot read ends it without a reply.
asio::awaitable<void> pair_script(ServerSocket& socket, const testing::TestLab& lab, const testing::TestLab& foreign,
                                  const PairCase& c, HubRecord& record) {
    // Takes the count before the increase, so connections are numbered from 0. With busy_first at
    // 2, connections 0 and 1 are refused and connection 2 is served.
    const unsigned connection = record.connections++;
    // Each reply is a named value (the GCC 12 note at the hub's
    // ConsoleRecord::reply).
    std::string reply;
    auto first = co_await testing::read_frame(socket, std::chrono::seconds(10));
    if (!first) co_return;
    auto request = protocol::read_pair_request(first->data);
    if (!request) co_return;
    // Points into request, which stays in the coroutine's frame, so start can still be used after
    // the later awaits.
    auto* start = std::get_if<protocol::PairRequest::Start>(&request->value);
    if (!start || start->protocol != 1) co_return;
    {
        // The block ends the lock before the next co_await; a mutex must not stay held while a
        // coroutine is suspended, as it may resume on another thread. The id is noted before the
        // busy check, so refused connections record it too.
        std::lock_guard guard(record.lock);
        record.device_id = start->device.id;
    }
    if (connection < c.busy_first) {
        // After this refusal the client connects again, as the row with three attempts shows,
        // while the decline further down ends pairing at once.
        reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Refused{std::string(too_many_pairing_text)}});
        co_await testing::write_text(socket, reply);
        co_await testing::close_socket(socket);
        co_return;
    }
    auto pc_message = kiv::from_hex(start->pake);
    if (!pc_message) co_return;
    // A wrong code causes no error here. Both sides get keys, but different ones, and the client
    // notices when the tag on the challenge does not match.
    auto [exchange, hub_message] = security::pairing_start(c.hub_code);
    auto keys = security::pairing_finish(std::move(exchange), *pc_message);
    if (!keys) co_return;
    // The tag below is made over whichever authority is named, so a foreign one is correctly
    // tagged. Only comparing it with the authority the hub presented can reveal it.
    const security::LabCa& named = c.answer == HubAnswer::foreign_authority ? foreign.ca : lab.ca;
    auto ca_tag = security::pairing_tag(*keys, security::ca_certificate_label, named.cert_der);
    reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Challenge{kiv::to_hex(std::span<const std::uint8_t>(hub_message)), named.cert_pem,
                                                  kiv::to_hex(std::span<const std::uint8_t>(ca_tag))}});
    co_await testing::write_text(socket, reply);

    auto second = co_await testing::read_frame(socket, std::chrono::seconds(30));
    // A client that rejected the challenge sends nothing more, so the script ends here and got_csr
    // stays false.
    if (!second) co_return;
    auto csr_request = protocol::read_pair_request(second->data);
    if (!csr_request) co_return;
    auto* csr = std::get_if<protocol::PairRequest::Csr>(&csr_request->value);
    if (!csr) co_return;
    // Set before the tag is checked, so it tells that a request came and not that it was good.
    record.got_csr = true;
    auto csr_der = security::load_certificate_request_pem(csr->csr_pem);
    auto tag = kiv::from_hex(csr->tag);
    // The tag covers the DER bytes and not the PEM text. The && order matters: both values are
    // tested before they are dereferenced.
    record.csr_tag_ok = csr_der && tag &&
                        security::verify_pairing_tag(*keys, security::certificate_request_label, *csr_der, *tag).has_value();
    if (!record.csr_tag_ok) {
        reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Refused{"That code is not right."}});
        co_await testing::write_text(socket, reply);
        co_return;
    }
    reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Waiting{}});
    co_await testing::write_text(socket, reply);
    // Comes after one Waiting reply, so the client has to accept a refusal while it is already
    // waiting.
    if (c.answer == HubAnswer::decline) {
        reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Refused{"A lab admin declined this PC."}});
        co_await testing::write_text(socket, reply);
        co_await testing::close_socket(socket);
        co_return;
    }
    // A second Waiting in a row, so a client that expects the answer right after the first one
    // would fail.
    reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Waiting{}});
    co_await testing::write_text(socket, reply);
    std::string csr_pem = csr->csr_pem;
    // The certificate will have the right authority, the right device id and a valid tag. Just the
    // key inside is wrong, so the client has to compare it with its own.
    if (c.answer == HubAnswer::other_key) {
        auto other = make_pc_key();
        csr_pem = *make_csr_pem(*other, start->device.id);
    }
    auto cert = security::issue_pc_certificate(lab.ca, csr_pem, start->device.id);
    if (!cert) co_return;
    auto cert_der = security::load_certificate_pem(*cert);
    {
        std::lock_guard guard(record.lock);
        record.issued_fingerprint = security::cert_fingerprint(*cert_der);
    }
    // The bad tag uses the right keys and the right label but covers the authority's certificate,
    // so it is well formed and fails only when checked against the issued one.
    auto cert_tag = c.answer == HubAnswer::bad_issued_tag
                        ? security::pairing_tag(*keys, security::issued_certificate_label, lab.ca.cert_der)
                        : security::pairing_tag(*keys, security::issued_certificate_label, *cert_der);
    reply = protocol::pair_reply_json(protocol::PairReply{protocol::PairReply::Approved{*cert, kiv::to_hex(std::span<const std::uint8_t>(cert_tag))}});
    co_await testing::write_text(socket, reply);
    co_await testing::close_socket(socket);
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of PairCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

class PairingClientTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairingClientTest, PairsOnlyWithTheHubThatKnowsTheCode) {
    const PairCase& c = GetParam();
    const auto lab = testing::TestLab::make("Pairing Lab");
    const auto foreign = testing::TestLab::make("Other Lab");
    HubRecord record;
    // The callbacks use lab, foreign, c and record by reference. All of them are declared before
    // hub, so they are destroyed after it.
    testing::WsTestServer hub(lab.server_tls, [&](ServerSocket& socket, const testing::Upgrade& upgrade) {
        return pair_script(socket, lab, foreign, c, record);
    }, [](const testing::Upgrade& upgrade) -> unsigned {
        // Pairing PCs have no certificate yet, send no Origin and use "/pair".
        return upgrade.target == "/pair" && !upgrade.has_origin && !upgrade.client_certificate ? 0 : 400;
    });

    // The process id and the address of a local keep tests that run side by side out of each
    // other's folders.
    const auto state_dir = std::filesystem::path(::testing::TempDir()) / ("pair-" + std::to_string(::getpid()) + "-" +
                                                                          std::to_string(reinterpret_cast<std::uintptr_t>(&record)));
    std::filesystem::remove_all(state_dir);
    SimOptions options;
    // With default options, number 7 gives the id "pc-007" that the checks below expect.
    const auto device = device_info_for(options, 7);
    const auto folder = pc_folder(state_dir, device.id);
    auto events = EventLog::open(std::nullopt);
    ASSERT_TRUE(events);

    asio::io_context io;
    HandshakeGate gate(io.get_executor(), 4);
    // The deadline covers the whole pairing, retries after a busy hub included, and not one
    // connection.
    PairingTarget target{"127.0.0.1", hub.port(), "123456", std::chrono::steady_clock::now() + std::chrono::seconds(60)};
    auto outcome = asio::co_spawn(io, pair_pc(target, device, folder, &gate, **events), asio::use_future);
    // Returns once pairing has ended, so the result is ready for get().
    io.run();
    const kiv::Status done = outcome.get();

    EXPECT_EQ(done.has_value(), c.paired) << (done ? "" : done.error().full_text());
    if (!done) {
        if (c.error_kind) {
            EXPECT_TRUE(done.error().has_kind(*c.error_kind)) << done.error().full_text();
        }
        EXPECT_NE(done.error().full_text().find(c.error_text), std::string::npos) << done.error().full_text();
    }
    // For the wrong code and the foreign authority this must be false: the client has to give up
    // before it sends its request.
    EXPECT_EQ(record.got_csr.load(), c.hub_got_csr);
    if (c.hub_got_csr) {
        EXPECT_TRUE(record.csr_tag_ok.load());
    }
    EXPECT_EQ(record.connections.load(), c.attempts);
    EXPECT_EQ(record.device_id, "pc-007");
    // Each connection counts as an attempt, also one the hub refused as too many.
    EXPECT_EQ((*events)->count("pair_attempt"), c.attempts);

    if (!c.paired) {
        // A failed pairing must leave no folder behind, even when it got as far as an issued
        // certificate.
        EXPECT_FALSE(std::filesystem::exists(folder));
        return;
    }
    // The folder holds the key (owner only), the certificate the hub issued
    // and the authority, and they load back for a connection.
    struct stat key_info {};
    ASSERT_EQ(::stat((folder / key_file_name).c_str(), &key_info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(key_info.st_mode & 0777, 0600u);
    struct stat folder_info {};
    ASSERT_EQ(::stat(folder.c_str(), &folder_info), 0);
    EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
    auto saved = load_pc_credentials(folder);
    ASSERT_TRUE(saved) << saved.error().full_text();
    // The saved authority must be the lab's own, the one that also issued the certificate.
    EXPECT_EQ(saved->ca_pem, lab.ca.cert_pem);
    auto cert_der = security::load_certificate_pem(saved->cert_pem);
    ASSERT_TRUE(cert_der);
    // Compares fingerprints of the DER form, so the certificate on disk is the very one the hub
    // issued, whatever its PEM layout.
    EXPECT_EQ(security::cert_fingerprint(*cert_der), record.issued_fingerprint);
    auto key = read_pc_key(saved->key_pem);
    ASSERT_TRUE(key);
    // Key, certificate, id and authority are checked together as loaded from disk, so parts that
    // are good alone but do not belong together would fail.
    EXPECT_TRUE(check_issued_certificate(saved->cert_pem, *key, "pc-007", saved->ca_pem));
    std::filesystem::remove_all(state_dir);
}

// Rows are filled by position in the order of PairCase. The lambda turns each name into a test
// name, so names must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingClientTest,
    ::testing::Values(
        PairCase{"approved_after_waiting", "123456", 0, HubAnswer::approve, true, nullptr, "", true, 1},
        PairCase{"busy_twice_then_approved", "123456", 2, HubAnswer::approve, true, nullptr, "", true, 3},
        PairCase{"hub_with_another_code", "654321", 0, HubAnswer::approve, false, &pairing_untrusted_kind,
                 "not tagged with this code", false, 1},
        PairCase{"declined_by_an_admin", "123456", 0, HubAnswer::decline, false, &pairing_refused_kind,
                 "A lab admin declined this PC.", true, 1},
        PairCase{"certificate_for_another_key", "123456", 0, HubAnswer::other_key, false, &pairing_untrusted_kind,
                 "does not carry this PC's key", true, 1},
        PairCase{"issued_certificate_badly_tagged", "123456", 0, HubAnswer::bad_issued_tag, false,
                 &pairing_untrusted_kind, "issued certificate is not tagged", true, 1},
        PairCase{"authority_not_the_one_presented", "123456", 0, HubAnswer::foreign_authority, false,
                 &pairing_untrusted_kind, "not the one the hub presented", false, 1}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::sim_agent
