#include "kiv/security/pem.hpp"

#include <gtest/gtest.h>

#include "kiv/security/lab_ca.hpp"
#include "kiv/security/security_error.hpp"
#include "subprocess.hpp"

namespace kiv::security {
namespace {

const std::string key_pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1Y3Cn4VGWQ+z0vmK\n"
    "ctkd/j6uxg3TI78CGq3Jw7Va2+6hRANCAATxB76QmO9I0Ys0LOy31div5DiWQS5K\n"
    "VvcH19yUfuspXoSmzWeEvKQuZ7eQKTVarQ0BSkf6Ph5Xkvglp01JCUs8\n"
    "-----END PRIVATE KEY-----\n";

TEST(Pem, CertificateLoaderTable) {
    const auto ca = create_lab_ca("Pem Lab");
    ASSERT_TRUE(ca.has_value()) << ca.error().full_text();
    std::string crlf = ca->cert_pem;
    for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.replace(at, 1, "\r\n");
    const std::string huge = "-----BEGIN CERTIFICATE-----\n" + std::string(15 * 1024 * 1024, 'A') + "\n";
    // The certificate with body characters swapped for bytes outside ASCII,
    // the text's length kept (libsodium alone reads any of them as "/").
    const auto body_at = ca->cert_pem.find('\n') + 10;
    const std::string high_byte = std::string(ca->cert_pem).replace(body_at, 1, "\xff");
    const std::string utf8_letter = std::string(ca->cert_pem).replace(body_at, 2, "\xc3\xa9");

    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: the authority's DER comes back
    };
    const std::vector<Case> cases = {
        {"plain", ca->cert_pem, ""},
        {"after a key and text", "some words\n" + key_pem + ca->cert_pem, ""},
        {"carriage returns", crlf, ""},
        {"only a private key", key_pem, "certificate: no items found"},
        {"empty", "", "certificate: no items found"},
        {"garbage", "\x01\x02 not pem at all \xff\n", "certificate: no items found"},
        {"missing end line", ca->cert_pem.substr(0, ca->cert_pem.find("-----END")), "certificate: section end missing"},
        {"end of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "certificate: section end missing"},
        {"bad begin line", "-----BEGIN CERTIFICATE\nAAAA\n-----END CERTIFICATE-----\n",
         "certificate: malformed section start"},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n",
         "certificate: invalid base64 content"},
        {"a byte above 0x7f", "-----BEGIN CERTIFICATE-----\nAA\x80" "A\n-----END CERTIFICATE-----\n",
         "certificate: invalid base64 content"},
        {"0xff in the authority's certificate", high_byte, "certificate: invalid base64 content"},
        {"a UTF-8 letter in the authority's certificate", utf8_letter, "certificate: invalid base64 content"},
        {"bad base64 in a section of another kind", "-----BEGIN X-----\n!!\n-----END X-----\n" + ca->cert_pem,
         "certificate: invalid base64 content"},
        {"section over 10 MB", huge, "certificate: section is larger than 10 MB"},
    };
    for (const auto& c : cases) {
        const auto der = load_certificate_pem(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(der.has_value()) << c.name << ": " << der.error().full_text();
            EXPECT_EQ(*der, ca->cert_der) << c.name;
        } else {
            ASSERT_FALSE(der.has_value()) << c.name;
            EXPECT_EQ(der.error().full_text(), c.error) << c.name;
            EXPECT_TRUE(der.error().has_kind(custom_kind)) << c.name;
        }
    }
}

TEST(Pem, KeyAndRequestLoaders) {
    const auto ec_key = load_private_key_pem("-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n");
    ASSERT_TRUE(ec_key.has_value());
    EXPECT_EQ(ec_key->kind, PrivateKeyKind::ec);
    EXPECT_EQ(std::vector<std::uint8_t>(ec_key->der.span().begin(), ec_key->der.span().end()),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x02}));
    const auto rsa_key = load_private_key_pem("-----BEGIN RSA PRIVATE KEY-----\nAAEC\n-----END RSA PRIVATE KEY-----\n");
    ASSERT_TRUE(rsa_key.has_value());
    EXPECT_EQ(rsa_key->kind, PrivateKeyKind::rsa);
    const auto pkcs8 = load_private_key_pem(key_pem);
    ASSERT_TRUE(pkcs8.has_value());
    EXPECT_EQ(pkcs8->kind, PrivateKeyKind::pkcs8);
    EXPECT_EQ(pkcs8->der.size(), 138u);
    std::string high_key = key_pem;
    high_key[high_key.find('\n') + 10] = '\x80';
    const auto refused_key = load_private_key_pem(high_key);
    ASSERT_FALSE(refused_key.has_value());
    EXPECT_EQ(refused_key.error().full_text(), "private key: invalid base64 content");

    const auto ca = create_lab_ca("Pem Lab");
    ASSERT_TRUE(ca.has_value());
    const auto no_key = load_private_key_pem(ca->cert_pem);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error().full_text(), "private key: no items found");

    const auto no_request = load_certificate_request_pem(ca->cert_pem + key_pem);
    ASSERT_FALSE(no_request.has_value());
    EXPECT_EQ(no_request.error().full_text(), "certificate request: no items found");
    const auto bad_request =
        load_certificate_request_pem("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n");
    ASSERT_FALSE(bad_request.has_value());
    EXPECT_EQ(bad_request.error().full_text(), "certificate request: section end missing");
    // The request loader takes the "CERTIFICATE REQUEST" section only, even
    // when another comes first.
    const auto request = load_certificate_request_pem(
        "-----BEGIN NEW CERTIFICATE REQUEST-----\nAAAA\n-----END NEW CERTIFICATE REQUEST-----\n"
        "-----BEGIN CERTIFICATE REQUEST-----\nAQID\n-----END CERTIFICATE REQUEST-----\n");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, (Der{1, 2, 3}));
    const auto first = load_first_pem_section(
        "-----BEGIN NEW CERTIFICATE REQUEST-----\nAAAA\n-----END NEW CERTIFICATE REQUEST-----\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->label, "NEW CERTIFICATE REQUEST");
}

TEST(Pem, WritesLinesOf64AndOpensslReadsThem) {
    const auto ca = create_lab_ca("Pem Lab");
    ASSERT_TRUE(ca.has_value());
    const std::string& pem = ca->cert_pem;
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
    std::vector<std::size_t> lengths;
    for (std::size_t at = pem.find('\n') + 1; at < pem.find("-----END");) {
        const std::size_t end = pem.find('\n', at);
        lengths.push_back(end - at);
        at = end + 1;
    }
    ASSERT_GE(lengths.size(), 2u);
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u) << "line " << i;
    EXPECT_GT(lengths.back(), 0u);
    EXPECT_LE(lengths.back(), 64u);
    testing::TempDir dir;
    testing::write_file(dir / "ca.crt", pem);
    const auto der = testing::run({"openssl", "x509", "-in", (dir / "ca.crt").string(), "-outform", "DER", "-out",
                                   (dir / "ca.der").string()});
    ASSERT_EQ(der.exit_code, 0) << der.output;
    const std::string written = testing::read_file(dir / "ca.der");
    EXPECT_EQ(Der(written.begin(), written.end()), ca->cert_der);
}

}  // namespace
}  // namespace kiv::security
