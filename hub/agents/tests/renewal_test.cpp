// Certificate renewal over a real hub.db and the lab's own authority: the
// age rule at its boundary, which requests get signed and what the audit
// trail says, and retiring the other certificate on the next connection.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/renewal.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Tests that use the bench admit their PC before moving the clock, so this is also the
// certificate's issue time, and a clock at start_ms + n means a certificate of age n.
constexpr std::uint64_t start_ms = 1'750'000'000'000;
// 335 days of 86,400,000 ms each, the same length as the default HubConfig::renew_after checked in
// the first test.
constexpr std::uint64_t renewal_age_ms = 28'944'000'000;

// A value-returning helper cannot use ASSERT, so a certificate that does not load is recorded as a
// failure and comes back as an empty fingerprint.
std::string fingerprint_of(const std::string& cert_pem) {
    auto der = security::load_certificate_pem(cert_pem);
    EXPECT_TRUE(der) << cert_pem;
    return der ? security::cert_fingerprint(*der) : std::string();
}

// The BIO reads the string's own memory without copying it, so it is freed here while the text is
// still alive. Text that does not parse gives a null pointer, which callers must check before
// using the certificate.
std::shared_ptr<X509> read_cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::shared_ptr<X509>(cert, X509_free);
}

// Works as read_cert does, for an unencrypted private key; null when the text does not parse.
std::shared_ptr<EVP_PKEY> read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The RFC 2253 form puts a name on one line, so a subject holding only a common name reads as
// "CN=pc-07" and can be compared as plain text.
std::string subject_text(X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    return testing::bio_text(bio);
}

// certs rows of one device as fingerprint -> revoked.
std::map<std::string, std::int64_t> cert_rows(Hub& hub, const std::string& device_id) {
    std::map<std::string, std::int64_t> rows;
    auto lock = hub.store->lock();
    auto stmt = lock->prepare("SELECT fingerprint, revoked FROM certs WHERE device_id = ?1");
    EXPECT_TRUE(stmt);
    stmt->bind(1, std::string_view(device_id));
    while (true) {
        auto row = stmt->step();
        // A failed step and the end of the rows both stop the loop, so a read error shows up as
        // missing rows in the caller's checks.
        if (!row || !*row) break;
        rows[stmt->column_text(0)] = stmt->column_int(1);
    }
    return rows;
}

// A hub on a manual clock with one admitted PC.
struct RenewalBench {
    // Members are built in this order and destroyed in reverse: the folder outlives the hub that
    // works in it, and the clock exists before the hub is opened with it.
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start_ms);
    testing::Runtime runtime{2};
    std::shared_ptr<Hub> hub = testing::open_test_hub(dir.path(), 5s, clock);
    testing::PcKey key = testing::make_pc_key("pc-07");
    std::string cert_pem;
    std::string fingerprint;
    RenewingPc pc;

    // Admits the PC with the key's own request, then records the fingerprint of the certificate
    // that came back, so pc describes a connection made with that first certificate. Failures here
    // are EXPECTs because a constructor cannot use ASSERT.
    RenewalBench() {
        auto admitted = admit_pc(*hub, testing::pc_info("pc-07"), key.csr_pem);
        EXPECT_TRUE(admitted) << admitted.error().full_text();
        cert_pem = admitted ? *admitted : std::string();
        fingerprint = fingerprint_of(cert_pem);
        pc = RenewingPc{"pc-07", fingerprint, "host-pc-07"};
    }
    std::shared_ptr<AgentQueue> new_queue() { return std::make_shared<AgentQueue>(runtime.executor(), 32); }
};

// Takes what is already queued and never waits. That is enough because open() has returned, or
// take() has been run to its end, before each call. Tests also call it just to throw away the
// hub's Renew message.
std::vector<protocol::HubMessage> drain(AgentQueue& queue) {
    std::vector<protocol::HubMessage> out;
    while (auto message = queue.try_receive()) out.push_back(std::move(*message));
    return out;
}

TEST(HubCertificateRenewal, AgeAndRenewalAgeInMs) {
    struct Case {
        std::uint64_t issued, now, age;
    };
    // An issue time later than now gives age 0. Plain unsigned subtraction of 5,000 from 1,000
    // would wrap to a huge number and make a certificate from the future look very old.
    const std::vector<Case> cases{{1'000, 1'000, 0}, {1'000, 2'500, 1'500}, {5'000, 1'000, 0}, {0, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(certificate_age_ms(c.issued, c.now), c.age) << c.issued << " " << c.now;

    EXPECT_EQ(renew_after_ms(28'944'000s), renewal_age_ms);
    // Part milliseconds are cut off, not rounded: 2,001,999,999 ns is 2,001 ms.
    EXPECT_EQ(renew_after_ms(std::chrono::nanoseconds(2'001'999'999)), 2'001u);
    EXPECT_EQ(renew_after_ms(0s), 0u);
    EXPECT_EQ(HubConfig{}.renew_after, std::chrono::nanoseconds(28'944'000s));
}

TEST(HubCertificateRenewal, AskedFromTheRenewalAgeOnly) {
    struct Case {
        const char* name;
        // Signed, so that a case can put the clock before the issue time.
        std::int64_t clock_offset;  // from the certificate's issue time
        bool revoked;
        bool asked;
    };
    const std::vector<Case> cases{
        {"exactly 335 days", static_cast<std::int64_t>(renewal_age_ms), false, true},
        {"a year", 365LL * 86'400'000, false, true},
        {"one ms younger", static_cast<std::int64_t>(renewal_age_ms) - 1, false, false},
        {"issued in the future", -86'400'000, false, false},
        {"no unrevoked row", static_cast<std::int64_t>(renewal_age_ms), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalBench bench;
        // Revoking every row leaves the PC with no valid certificate to renew, so even one of full
        // age is not asked about. The inner block gives the store lock back before open() runs.
        if (c.revoked) {
            auto lock = bench.hub->store->lock();
            ASSERT_TRUE(lock->exec("UPDATE certs SET revoked = 1"));
        }
        // The sum is done in signed numbers so a negative offset works: one day back from start_ms
        // is 1,749,913,600,000.
        bench.clock->set_ms(static_cast<std::uint64_t>(static_cast<std::int64_t>(start_ms) + c.clock_offset));
        testing::CapturedStdout log;
        CertificateRenewal renewal(bench.pc);
        auto queue = bench.new_queue();
        renewal.open(*bench.hub, *queue);
        renewal.open(*bench.hub, *queue);  // once per connection, whatever happens
        EXPECT_EQ(renewal.asked(), c.asked);
        const auto sent = drain(*queue);
        // One message after two calls of open() shows that the second added nothing. It is an
        // ASSERT because sent[0] is read next.
        ASSERT_EQ(sent.size(), c.asked ? 1u : 0u);
        if (c.asked) EXPECT_TRUE(std::holds_alternative<protocol::HubMessage::Renew>(sent[0].value));
        const auto text = log.text();
        EXPECT_EQ(text.find("certificate is old; asking the PC to renew it") != std::string::npos, c.asked) << text;
    }
}

TEST(HubCertificateRenewal, WhatARenewMessageGets) {
    struct Case {
        const char* name;
        bool old;
        bool removed_meanwhile;
        std::vector<std::string> requests;  // "fresh" for a new key's request, else the text itself
        std::size_t certificates;
        std::vector<std::optional<std::string>> audit_details;  // one per audit entry; none = succeeded
        // Null when the case makes no claim about the log.
        const char* logged;
    };
    // The audit detail holds this text alone; the log line puts "could not renew the certificate:
    // " in front of it.
    const std::string unreadable = "certificate error: Could not parse certificate signing request";
    const std::vector<Case> cases{
        {"asked and answered", true, false, {"fresh"}, 1, {std::nullopt}, nullptr},
        {"a second answer is not asked for", true, false, {"fresh", "fresh"}, 1, {std::nullopt},
         "certificate request the hub did not ask for ignored"},
        {"never asked", false, false, {"fresh"}, 0, {}, "certificate request the hub did not ask for ignored"},
        {"unreadable request", true, false, {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"}, 0, {unreadable},
         "could not renew the certificate: certificate error: Could not parse certificate signing request"},
        {"removed from the lab meanwhile", true, true, {"fresh"}, 0, {std::string(pc_left_lab_text)},
         "could not renew the certificate: this PC is no longer in the lab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalBench bench;
        // Lands exactly on the renewal age, the first moment the hub asks. Without the step the
        // certificate has age 0 and the hub stays silent.
        if (c.old) bench.clock->advance_ms(renewal_age_ms);
        auto queue = bench.new_queue();
        CertificateRenewal renewal(bench.pc);
        renewal.open(*bench.hub, *queue);
        ASSERT_EQ(renewal.asked(), c.old);
        // Throws away the Renew message, so that what is counted later is certificates only.
        drain(*queue);
        // The rows are revoked after the hub asked and before the PC answers, so being asked is
        // not enough: take() has to find the PC still admitted when it signs.
        if (c.removed_meanwhile) {
            auto lock = bench.hub->store->lock();
            ASSERT_TRUE(lock->exec("UPDATE certs SET revoked = 1 WHERE device_id = 'pc-07'"));
        }
        // Kept outside the loop because the issued certificate is compared with the first key
        // after all requests are done.
        std::vector<testing::PcKey> keys;
        testing::CapturedStdout log;
        for (const auto& request : c.requests) {
            std::string csr = request;
            if (request == "fresh") {
                // The subject names another PC: the certificate names this one anyway.
                keys.push_back(testing::make_pc_key("pc-99"));
                csr = keys.back().csr_pem;
            }
            // Each request is run to its end before the next one, so the second "fresh" arrives
            // when the hub's question has already been answered.
            bench.runtime.run(renewal.take(bench.hub, queue, std::move(csr)));
        }
        const auto text = log.text();
        if (c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << text;

        const auto sent = drain(*queue);
        ASSERT_EQ(sent.size(), c.certificates);
        const auto rows = cert_rows(*bench.hub, "pc-07");
        // The first certificate's row plus one for each certificate issued. Revoked rows count
        // too, so the removed PC still has one.
        EXPECT_EQ(rows.size(), 1 + c.certificates);
        for (const auto& message : sent) {
            const auto* issued = std::get_if<protocol::HubMessage::Certificate>(&message.value);
            ASSERT_TRUE(issued);
            auto cert = read_cert(issued->cert_pem);
            ASSERT_TRUE(cert);
            EXPECT_EQ(subject_text(X509_get_subject_name(cert.get())), "CN=pc-07");
            auto ca = read_cert(bench.hub->ca.cert_pem);
            EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
            // The matching issuer name above is only text; this checks the signature itself
            // against the authority's public key.
            EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.get())), 1);
            // The first request's key, not the old one.
            auto wanted = read_key(keys.front().key_pem);
            // The comparison looks at the public half, so a private key can be held against a
            // certificate's public key. 1 means equal.
            EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), wanted.get()), 1);
            const auto fingerprint = fingerprint_of(issued->cert_pem);
            // Must stop the test when the row is missing, since at() below would throw.
            ASSERT_TRUE(rows.contains(fingerprint));
            EXPECT_EQ(rows.at(fingerprint), 0);
            // Both certificates admit the PC until it uses the new one.
            EXPECT_EQ(rows.at(bench.fingerprint), 0);
        }

        const auto audit = testing::audit_rows(*bench.hub);
        std::vector<testing::AuditRow> renewals;
        for (const auto& row : audit) {
            if (row.action == "renew_cert") renewals.push_back(row);
        }
        // Requests the hub did not ask for leave no entry: two requests in the second case give
        // one entry, and the never asked case gives none.
        ASSERT_EQ(renewals.size(), c.audit_details.size());
        for (std::size_t i = 0; i < renewals.size(); ++i) {
            EXPECT_EQ(renewals[i].actor, "host-pc-07");
            EXPECT_EQ(renewals[i].targets, "host-pc-07");
            EXPECT_EQ(renewals[i].sent, 1);
            // A case detail means the renewal failed, so ok is 0 and the same text is stored.
            // Without one, ok is 1 and the detail is empty. The sent count above is 1 either way.
            EXPECT_EQ(renewals[i].ok, c.audit_details[i] ? 0 : 1);
            EXPECT_EQ(renewals[i].detail, c.audit_details[i]);
        }
    }
}

TEST(HubCertificateRenewal, TheCertificateUsedNextRetiresTheOther) {
    struct Case {
        const char* name;
        bool connect_with_new;
        bool asked_again;
    };
    const std::vector<Case> cases{
        {"with the new certificate", true, false},
        // The old one is still old, so the hub asks again.
        {"with the old certificate", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalBench bench;
        // The new certificate is issued at this later time and so has age 0 on the next
        // connection, while the first stays 5,000 ms past the renewal age.
        bench.clock->advance_ms(renewal_age_ms + 5'000);
        auto queue = bench.new_queue();
        CertificateRenewal first(bench.pc);
        first.open(*bench.hub, *queue);
        ASSERT_TRUE(first.asked());
        drain(*queue);
        auto fresh = testing::make_pc_key("pc-07");
        bench.runtime.run(first.take(bench.hub, queue, fresh.csr_pem));
        const auto sent = drain(*queue);
        ASSERT_EQ(sent.size(), 1u);
        const auto new_fingerprint =
            fingerprint_of(std::get<protocol::HubMessage::Certificate>(sent[0].value).cert_pem);

        // The fingerprint the PC connects with decides which row stays valid; the other one is
        // expected to be revoked, even when it is the newer.
        const auto used = c.connect_with_new ? new_fingerprint : bench.fingerprint;
        const auto other = c.connect_with_new ? bench.fingerprint : new_fingerprint;
        testing::CapturedStdout log;
        // A second object stands for the next connection, because having asked is remembered per
        // object. Reusing the first would hide whether the hub asks again.
        CertificateRenewal next(RenewingPc{"pc-07", used, "host-pc-07"});
        auto next_queue = bench.new_queue();
        next.open(*bench.hub, *next_queue);
        const auto text = log.text();
        EXPECT_NE(text.find("PC uses its renewed certificate"), std::string::npos) << text;
        // Exactly one certificate is retired in both cases, and the same line is logged whichever
        // of the two was used.
        EXPECT_NE(text.find("retired=1"), std::string::npos) << text;
        EXPECT_EQ(next.asked(), c.asked_again);
        EXPECT_EQ(drain(*next_queue).size(), c.asked_again ? 1u : 0u);
        const auto rows = cert_rows(*bench.hub, "pc-07");
        EXPECT_EQ(rows.at(used), 0);
        EXPECT_EQ(rows.at(other), 1);
        // A connection with nothing else left to retire logs nothing more.
        EXPECT_EQ(retire_old_certs(*bench.hub->store, "pc-07", used), 0);
    }
}

}  // namespace
}  // namespace kiv::hub
