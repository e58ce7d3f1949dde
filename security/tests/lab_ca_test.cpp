#include "kiv/security/lab_ca.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "kiv/common/hex.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/security_error.hpp"
#include "../src/certificate_builder.hpp"
#include "subprocess.hpp"

namespace kiv::security {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

struct MadeRequest {
    std::string pem;
    std::string spki_hex;
};

// A request made by python3-cryptography (see make_csr.py for the kinds).
MadeRequest python_request(const std::string& kind) {
    const auto made = testing::run({testing::python3(), testing::script("make_csr.py"), kind});
    EXPECT_EQ(made.exit_code, 0) << made.output;
    const auto at = made.output.find("spki ");
    if (at == std::string::npos) return {};
    return {made.output.substr(0, at), made.output.substr(at + 5, made.output.find('\n', at) - at - 5)};
}

// A request made by `openssl req` with a new key of the given algorithm.
std::string openssl_request(const TempDir& dir, const std::vector<std::string>& key_options,
                            const std::vector<std::string>& request_options) {
    std::vector<std::string> genpkey = {"openssl", "genpkey", "-out", (dir / "req.key").string()};
    genpkey.insert(genpkey.end(), key_options.begin(), key_options.end());
    const auto key = testing::run(genpkey);
    EXPECT_EQ(key.exit_code, 0) << key.output;
    std::vector<std::string> req = {"openssl", "req",  "-new", "-key", (dir / "req.key").string(),
                                    "-out",    (dir / "req.csr").string(), "-subj", "/CN=asked-for/O=Other"};
    req.insert(req.end(), request_options.begin(), request_options.end());
    const auto made = testing::run(req);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return testing::read_file(dir / "req.csr");
}

json profile(const TempDir& dir, const std::string& cert_pem, const std::string& issuer_pem) {
    testing::write_file(dir / "subject.pem", cert_pem);
    testing::write_file(dir / "issuer.pem", issuer_pem);
    const auto read = testing::run({testing::python3(), testing::script("cert_profile.py"),
                                    (dir / "subject.pem").string(), (dir / "issuer.pem").string()});
    EXPECT_EQ(read.exit_code, 0) << read.output;
    return json::parse(read.output, nullptr, false);
}

std::string text_of(const TempDir& dir, const std::string& pem, const std::vector<std::string>& command) {
    testing::write_file(dir / "look.pem", pem);
    std::vector<std::string> argv = command;
    argv.push_back((dir / "look.pem").string());
    const auto out = testing::run(argv);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    return out.output;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// Every profile, checked with python3-cryptography, `openssl asn1parse`,
// `openssl x509 -text` and gnutls's `certtool -i`.
TEST(LabCa, CertificateProfiles) {
    // Khmer letters and more than 64 characters: the name stays whole, UTF-8.
    const std::string lab_name = "បន្ទប់កុំព្យូទ័រ 1 — a room name long enough to pass sixty-four characters";
    const auto ca = create_lab_ca(lab_name);
    ASSERT_TRUE(ca.has_value()) << ca.error().full_text();
    const auto hub = issue_hub_certificate(*ca);
    ASSERT_TRUE(hub.has_value()) << hub.error().full_text();
    const auto request = python_request("p256");
    const auto pc = issue_pc_certificate(*ca, request.pem, "pc-0042");
    ASSERT_TRUE(pc.has_value()) << pc.error().full_text();

    TempDir dir;
    const std::string ca_key_id = kiv::to_hex(ca->issuer.key_id);
    struct Row {
        std::string name;
        std::string pem;
        json subject;
        int days;
        json extensions;
        std::size_t utf8_strings;  // in subject and issuer, as asn1parse shows them
        std::vector<std::string> in_text;
    };
    const std::vector<Row> rows = {
        {"authority", ca->cert_pem,
         json::array({json::array({"commonName", lab_name + " CA", "UTF8String"}),
                      json::array({"organizationName", "Talvek Kiv", "UTF8String"})}),
         7300,
         json::array({json::array({"keyUsage", true, json::array({"key_cert_sign", "crl_sign"})}),
                      json::array({"subjectKeyIdentifier", false, ca_key_id}),
                      json::array({"basicConstraints", true, json{{"ca", true}, {"path_length", 0}}})}),
         4,
         {"CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign", "ecdsa-with-SHA256"}},
        {"hub", hub->cert_pem, json::array({json::array({"commonName", "talvek-kiv-hub", "UTF8String"})}), 397,
         json::array({json::array({"authorityKeyIdentifier", false,
                                   json{{"key_identifier", ca_key_id}, {"issuer", false}, {"serial", false}}}),
                      json::array({"subjectAltName", false, json::array({"talvek-kiv-hub"})}),
                      json::array({"keyUsage", true, json::array({"digital_signature"})}),
                      json::array({"extendedKeyUsage", false, json::array({"serverAuth"})})}),
         3,
         {"DNS:talvek-kiv-hub", "TLS Web Server Authentication", "Digital Signature"}},
        {"pc", *pc, json::array({json::array({"commonName", "pc-0042", "UTF8String"})}), 365,
         json::array({json::array({"authorityKeyIdentifier", false,
                                   json{{"key_identifier", ca_key_id}, {"issuer", false}, {"serial", false}}}),
                      json::array({"keyUsage", true, json::array({"digital_signature"})}),
                      json::array({"extendedKeyUsage", false, json::array({"clientAuth"})})}),
         3,
         {"TLS Web Client Authentication", "Digital Signature"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json seen = profile(dir, row.pem, ca->cert_pem);
        ASSERT_TRUE(seen.is_object());
        EXPECT_EQ(seen["version"], "v3");
        EXPECT_EQ(seen["subject"], row.subject);
        for (const auto& size : seen["subject_rdn_sizes"]) EXPECT_EQ(size, 1);
        EXPECT_TRUE(seen["issuer_is_authority_subject"].get<bool>());
        EXPECT_TRUE(seen["serial_from_key"].get<bool>());
        EXPECT_EQ(seen["validity_seconds"], row.days * 86'400 + 3600);
        EXPECT_TRUE(seen["started_an_hour_ago"].get<bool>());
        EXPECT_EQ(seen["signature_algorithm"], "ecdsa-with-SHA256");
        EXPECT_TRUE(seen["signature_valid"].get<bool>());
        EXPECT_EQ(seen["extensions"], row.extensions);
        EXPECT_EQ(seen["issuer_spki_key_id"], ca_key_id);
        if (row.name == "authority") EXPECT_EQ(seen["spki_key_id"], ca_key_id);
        if (row.name == "pc") EXPECT_EQ(seen["spki"], request.spki_hex);

        const std::string asn1 = text_of(dir, row.pem, {"openssl", "asn1parse", "-in"});
        EXPECT_EQ(count(asn1, "UTF8STRING"), row.utf8_strings) << asn1;
        EXPECT_EQ(count(asn1, "PRINTABLESTRING"), 0u);
        EXPECT_EQ(count(asn1, "UTCTIME"), 2u);
        const std::string text = text_of(dir, row.pem, {"openssl", "x509", "-noout", "-text", "-in"});
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
        for (const auto& needle : row.in_text) EXPECT_NE(text.find(needle), std::string::npos) << needle;
        const std::string gnutls = text_of(dir, row.pem, {"certtool", "-i", "--infile"});
        EXPECT_NE(gnutls.find("Version: 3"), std::string::npos) << gnutls;
    }

    // openssl's own chain and purpose checks.
    testing::write_file(dir / "ca.crt", ca->cert_pem);
    testing::write_file(dir / "hub.crt", hub->cert_pem);
    testing::write_file(dir / "pc.crt", *pc);
    struct Verify {
        std::vector<std::string> options;
        std::string file;
        bool ok;
    };
    const std::vector<Verify> verifications = {
        {{"-purpose", "sslserver", "-verify_hostname", "talvek-kiv-hub"}, "hub.crt", true},
        {{"-purpose", "sslclient"}, "pc.crt", true},
        {{"-purpose", "sslserver"}, "pc.crt", false},
        {{"-purpose", "sslserver", "-verify_hostname", "other-name"}, "hub.crt", false},
    };
    for (const auto& v : verifications) {
        std::vector<std::string> argv = {"openssl", "verify", "-CAfile", (dir / "ca.crt").string()};
        argv.insert(argv.end(), v.options.begin(), v.options.end());
        argv.push_back((dir / v.file).string());
        const auto verified = testing::run(argv);
        EXPECT_EQ(verified.exit_code == 0, v.ok) << v.file << ": " << verified.output;
    }
}

// Times are UTCTime before 2050 and GeneralizedTime from then on, to the
// second.
TEST(LabCa, ValidityEncoding) {
    const auto ca = create_lab_ca("Time Lab");
    ASSERT_TRUE(ca.has_value());
    auto key = detail::new_p256_key();
    ASSERT_TRUE(key.has_value());
    auto name = detail::utf8_name({{NID_commonName, "far"}});
    const auto now = std::chrono::system_clock::now();
    const auto until_2051 = std::chrono::sys_days{std::chrono::year{2051} / 1 / 1} - now;
    const auto days_past_2050 = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::days>(until_2051).count());
    for (const unsigned days : {365u, days_past_2050}) {
        const auto certificate = detail::start_certificate(key->get(), name.get(), name.get(), days);
        ASSERT_TRUE(certificate.has_value());
        ASSERT_TRUE(detail::sign_certificate(certificate->get(), key->get()).has_value());
        const Der der = detail::certificate_der(certificate->get());
        TempDir dir;
        const std::string asn1 = text_of(dir, to_pem("CERTIFICATE", der), {"openssl", "asn1parse", "-in"});
        const bool far = days != 365u;
        EXPECT_EQ(count(asn1, "UTCTIME"), far ? 1u : 2u) << asn1;
        EXPECT_EQ(count(asn1, "GENERALIZEDTIME"), far ? 1u : 0u) << asn1;
        const auto window = validity_window(days);
        EXPECT_EQ(window.not_after - window.not_before, std::chrono::seconds(std::int64_t{days} * 86'400 + 3600));
    }
}

TEST(LabCa, SerialFollowsTheKeyAndHubCertificatesAreNew) {
    const auto ca = create_lab_ca("Serial Lab");
    ASSERT_TRUE(ca.has_value());
    const auto request = python_request("ed25519");
    const auto first = issue_pc_certificate(*ca, request.pem, "pc-1");
    const auto again = issue_pc_certificate(*ca, request.pem, "pc-1");
    ASSERT_TRUE(first && again);
    TempDir dir;
    auto serial = [&](const std::string& pem) {
        return text_of(dir, pem, {"openssl", "x509", "-noout", "-serial", "-in"});
    };
    EXPECT_EQ(serial(*first), serial(*again));
    const auto hub_a = issue_hub_certificate(*ca);
    const auto hub_b = issue_hub_certificate(*ca);
    ASSERT_TRUE(hub_a && hub_b);
    EXPECT_NE(hub_a->cert_pem, hub_b->cert_pem);
    EXPECT_NE(hub_a->key_pem, hub_b->key_pem);
    EXPECT_NE(serial(hub_a->cert_pem), serial(hub_b->cert_pem));
    EXPECT_TRUE(hub_a->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST(LabCa, CertificateRequests) {
    const auto ca = create_lab_ca("Request Lab");
    ASSERT_TRUE(ca.has_value());
    TempDir dir;
    TempDir work;

    auto changed_signature = [](const std::string& pem) {
        auto der = load_certificate_request_pem(pem);
        EXPECT_TRUE(der.has_value());
        der->back() ^= 0x01;  // the signature's last byte
        return to_pem("CERTIFICATE REQUEST", *der);
    };
    const auto p256 = python_request("p256");
    const std::string openssl_p256 = openssl_request(work, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
                                                     {"-addext", "subjectAltName=DNS:pc.example,IP:10.1.2.3",
                                                      "-addext", "keyUsage=critical,digitalSignature",
                                                      "-addext", "extendedKeyUsage=clientAuth,emailProtection"});
    const std::string openssl_pss = openssl_request(
        work, {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
        {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"});
    const std::string openssl_p384 =
        openssl_request(work, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, {"-sha384"});
    const std::string openssl_ed25519 = openssl_request(work, {"-algorithm", "ED25519"}, {});
    const std::string openssl_policy = openssl_request(
        work, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
        {"-addext", "certificatePolicies=1.2.3.4"});

    struct Case {
        std::string name;
        std::string pem;
        std::string error;  // empty: a certificate is issued
    };
    const std::vector<Case> cases = {
        {"python P-256", p256.pem, ""},
        {"python Ed25519", python_request("ed25519").pem, ""},
        {"python P-256 with its own subject, SAN, KU, EKU and CA flag", python_request("p256-full").pem, ""},
        {"python Ed25519 with the same", python_request("ed25519-full").pem, ""},
        {"openssl P-256 with SAN, KU and EKU", openssl_p256, ""},
        {"openssl P-384 with SHA-384", openssl_p384, ""},
        {"openssl Ed25519", openssl_ed25519, ""},
        {"openssl RSA-PSS 2048", openssl_pss, ""},
        {"under another label", [&] {
             std::string pem = p256.pem;
             for (auto [from, to] : {std::pair{"BEGIN CERTIFICATE REQUEST", "BEGIN NEW CERTIFICATE REQUEST"},
                                     std::pair{"END CERTIFICATE REQUEST", "END NEW CERTIFICATE REQUEST"}})
                 pem.replace(pem.find(from), std::string(from).size(), to);
             return pem;
         }(), ""},
        {"an extension outside the allowed kinds", python_request("p256-other-extension").pem,
         "certificate error: Unsupported extension requested in CSR"},
        {"certificate policies", openssl_policy, "certificate error: Unsupported extension requested in CSR"},
        {"a purpose outside the standard ones", python_request("p256-custom-purpose").pem,
         "certificate error: Unsupported extension requested in CSR"},
        {"an otherName alternative name", python_request("p256-othername").pem,
         "certificate error: Invalid subject alternative name type"},
        {"RSA of 1024 bits", python_request("rsa1024").pem,
         "certificate error: The requested signature algorithm is not supported"},
        {"P-521", python_request("p521").pem, "certificate error: The requested signature algorithm is not supported"},
        {"one signature byte changed", changed_signature(p256.pem), "certificate error: Invalid CSR signature"},
        {"one Ed25519 signature byte changed", changed_signature(python_request("ed25519").pem),
         "certificate error: Invalid CSR signature"},
        {"text without PEM", "just some words\n", "certificate error: Could not parse certificate signing request"},
        {"a certificate in place of a request", ca->cert_pem,
         "certificate error: Could not parse certificate signing request"},
        {"truncated request", to_pem("CERTIFICATE REQUEST", Der{0x30, 0x82, 0x01}),
         "certificate error: Could not parse certificate signing request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto issued = issue_pc_certificate(*ca, c.pem, "pc-7");
        if (!c.error.empty()) {
            ASSERT_FALSE(issued.has_value());
            EXPECT_EQ(issued.error().full_text(), c.error);
            EXPECT_TRUE(issued.error().has_kind(certificate_kind));
            continue;
        }
        ASSERT_TRUE(issued.has_value()) << issued.error().full_text();
        const std::string text = text_of(dir, *issued, {"openssl", "x509", "-noout", "-text", "-nameopt", "RFC2253", "-in"});
        EXPECT_NE(text.find("Subject: CN=pc-7\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
        EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
        EXPECT_EQ(text.find("pc.example"), std::string::npos);
        EXPECT_EQ(text.find("asked-for"), std::string::npos);
        EXPECT_NE(text.find("TLS Web Client Authentication\n"), std::string::npos);
    }
}

// Any byte of a request changed: a certificate for the same key or one of
// the request texts, never a crash.
TEST(LabCa, EveryChangedRequestByteGivesACertificateOrAKnownText) {
    const auto ca = create_lab_ca("Mutation Lab");
    ASSERT_TRUE(ca.has_value());
    const auto made = python_request("p256-full");
    auto der = load_certificate_request_pem(made.pem);
    ASSERT_TRUE(der.has_value());
    const std::set<std::string> texts = {
        "certificate error: Could not parse certificate signing request",
        "certificate error: Invalid CSR signature",
        "certificate error: Unsupported extension requested in CSR",
        "certificate error: The requested signature algorithm is not supported",
        "certificate error: Invalid subject alternative name type",
    };
    std::size_t issued = 0;
    for (std::size_t i = 0; i < der->size(); ++i)
        for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
            Der changed = *der;
            changed[i] ^= flip;
            const auto result = issue_pc_certificate(*ca, to_pem("CERTIFICATE REQUEST", changed), "pc-x");
            if (result) {
                ++issued;
                continue;
            }
            EXPECT_TRUE(texts.count(result.error().full_text())) << i << ": " << result.error().full_text();
        }
    // A changed byte is almost always caught by the signature; the few that
    // pass touch only encoding details the signature does not cover.
    EXPECT_LT(issued, der->size() / 10);
    // Truncated at every length.
    for (std::size_t length = 0; length < der->size(); ++length) {
        const auto result = issue_pc_certificate(*ca, to_pem("CERTIFICATE REQUEST", Der(der->begin(), der->begin() + length)), "pc-x");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().full_text(), "certificate error: Could not parse certificate signing request");
    }
}

TEST(LabCa, SignWithLabKeyVerifiesElsewhere) {
    const auto ca = create_lab_ca("Signing Lab");
    ASSERT_TRUE(ca.has_value());
    const std::string body = R"({"lab":"x","days":[1,2,3]})";
    const auto signature = sign_with_lab_key(*ca, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(signature.has_value());
    TempDir dir;
    testing::write_file(dir / "ca.crt", ca->cert_pem);
    testing::write_file(dir / "body", body);
    testing::write_file(dir / "body.sig", std::string(signature->begin(), signature->end()));
    testing::write_file(dir / "other", body + " ");
    const auto key = testing::run({"openssl", "x509", "-in", (dir / "ca.crt").string(), "-pubkey", "-noout", "-out",
                                   (dir / "ca.pub").string()});
    ASSERT_EQ(key.exit_code, 0) << key.output;
    for (const auto& [file, ok] : {std::pair{"body", true}, std::pair{"other", false}}) {
        const auto checked = testing::run({"openssl", "dgst", "-sha256", "-verify", (dir / "ca.pub").string(),
                                           "-signature", (dir / "body.sig").string(), (dir / file).string()});
        EXPECT_EQ(checked.exit_code == 0, ok) << file << ": " << checked.output;
        const auto python = testing::run(
            {testing::python3(), "-c",
             "import sys\n"
             "from cryptography import x509\n"
             "from cryptography.hazmat.primitives import hashes\n"
             "from cryptography.hazmat.primitives.asymmetric import ec\n"
             "cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())\n"
             "cert.public_key().verify(open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read(),"
             " ec.ECDSA(hashes.SHA256()))\n",
             (dir / "ca.crt").string(), (dir / "body.sig").string(), (dir / file).string()});
        EXPECT_EQ(python.exit_code == 0, ok) << file << ": " << python.output;
    }
    // A key that is no ECDSA key cannot sign for the lab.
    LabCa broken = *ca;
    broken.key.pkey.reset();
    const auto refused = sign_with_lab_key(broken, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full_text(), "the lab CA key cannot sign");
}

}  // namespace
}  // namespace kiv::security
