/*
 * Makes the lab's self-signed authority, issues hub server certificates under it and signs plain
 * bytes with its key. Both certificate paths make a P-256 key, start a certificate, add extensions
 * and sign last. create_lab_ca then passes certificate and key to lab_ca_from, which derives the
 * DER, PEM, PKCS#8 and issuer data held in LabCa. issue_hub_certificate works from that issuer
 * data and does not parse the authority's certificate again.
 */
#include "kiv/security/lab_ca.hpp"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "certificate_builder.hpp"
#include "kiv/security/security_error.hpp"
#include "lab_ca_internal.hpp"

namespace kiv::security {

using namespace detail;

// The private key text is overwritten before the string gives its memory back.
HubCertificate::~HubCertificate() {
    if (!key_pem.empty()) OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

// The file that is still there comes first in the result, the missing one second. Other errors
// give nothing.
std::optional<IncompleteLabAuthority> incomplete_lab_authority(const kiv::Error& error) {
    if (error.has_kind(lab_ca_key_missing_kind)) return IncompleteLabAuthority{lab_ca_cert_file, lab_ca_key_file};
    if (error.has_kind(lab_ca_cert_missing_kind)) return IncompleteLabAuthority{lab_ca_key_file, lab_ca_cert_file};
    return std::nullopt;
}

// The window opens an hour early, so a computer whose clock is slightly behind still accepts a
// fresh certificate. Days are widened to 64 bits before multiplying, because 49,711 days in
// seconds no longer fit in 32 bits.
ValidityWindow validity_window(unsigned days) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return {now - std::chrono::seconds(3600), now + std::chrono::seconds(std::int64_t{days} * 86'400)};
}

namespace detail {

// Borrows the certificate but takes over the key.
kiv::Result<LabCa> lab_ca_from(X509* certificate, EvpPkeyPtr key) {
    LabCa ca;
    ca.cert_der = certificate_der(certificate);
    ca.cert_pem = to_pem("CERTIFICATE", ca.cert_der);
    auto pkcs8 = pkcs8_der(key.get());
    if (!pkcs8) return fail(pkcs8.error());
    // The PKCS#8 copy has to exist by now, because the move leaves `key` empty.
    ca.key = LabKey{share(std::move(key)), std::move(*pkcs8)};

    // Given a null pointer, i2d_X509_NAME allocates the buffer itself, hence the OPENSSL_free
    // after the copy.
    unsigned char* subject = nullptr;
    const int subject_length = i2d_X509_NAME(X509_get_subject_name(certificate), &subject);
    if (subject_length <= 0) return fail(SecurityError::certificate("Could not parse certificate"));
    ca.issuer.subject_der.assign(subject, subject + subject_length);
    OPENSSL_free(subject);

    // A stored authority keeps the key identifier written in its file; one
    // without (not made here) falls back to the computed value.
    if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate))
        ca.issuer.key_id.assign(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
    else
        ca.issuer.key_id = key_identifier(X509_get_X509_PUBKEY(certificate));
    // OpenSSL reports a certificate without this extension as UINT32_MAX, all bits set, not as
    // zero.
    ca.issuer.key_usage = X509_get_key_usage(certificate);
    return ca;
}

// Parsing the stored DER gives issued certificates the authority's own subject as issuer, so the
// chain matches by name.
kiv::Result<X509NamePtr> issuer_name(const LabCa& ca) {
    const unsigned char* p = ca.issuer.subject_der.data();
    X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(ca.issuer.subject_der.size())));
    if (!name) return fail(SecurityError::certificate("Could not parse certificate"));
    return name;
}

}  // namespace detail

// Subject and issuer are the same name and the certificate is signed with its own key, which makes
// it a root.
kiv::Result<LabCa> create_lab_ca(std::string_view lab_name) {
    auto key = new_p256_key();
    if (!key) return fail(key.error());
    X509NamePtr subject = utf8_name({{NID_commonName, std::string(lab_name) + " CA"}, {NID_organizationName, "Talvek Kiv"}});
    if (!subject) return fail(SecurityError::certificate(openssl_error_text("could not build the name")));
    auto certificate = start_certificate(key->get(), subject.get(), subject.get(), lab_ca_days);
    if (!certificate) return fail(certificate.error());
    X509* c = certificate->get();
    const auto key_id = key_identifier(X509_get_X509_PUBKEY(c));
    // The first failure stays in `built` and skips the later steps. Signing comes last because the
    // signature covers the extensions.
    kiv::Status built = add_key_usage(c, KU_KEY_CERT_SIGN | KU_CRL_SIGN, true);
    if (built) built = add_subject_key_id(c, key_id);
    if (built) built = add_ca_basic_constraints(c);
    if (built) built = sign_certificate(c, key->get());
    if (!built) return fail(built.error());
    return lab_ca_from(c, std::move(*key));
}

// Each call makes a new hub key; the authority's key is used just for the signature.
kiv::Result<HubCertificate> issue_hub_certificate(const LabCa& ca) {
    auto key = new_p256_key();
    if (!key) return fail(key.error());
    auto issuer = issuer_name(ca);
    if (!issuer) return fail(issuer.error());
    X509NamePtr subject = utf8_name({{NID_commonName, std::string(hub_server_name)}});
    if (!subject) return fail(SecurityError::certificate(openssl_error_text("could not build the name")));
    auto certificate = start_certificate(key->get(), subject.get(), issuer->get(), hub_certificate_days);
    if (!certificate) return fail(certificate.error());
    X509* c = certificate->get();
    // This is the identifier kept in LabCa, so it matches the one in a loaded authority's file
    // even if that was computed another way.
    kiv::Status built = add_authority_key_id(c, ca.issuer.key_id);
    if (built) built = add_dns_name(c, hub_server_name);
    if (built) built = add_key_usage(c, KU_DIGITAL_SIGNATURE, true);
    if (built) built = add_extended_key_usage(c, NID_server_auth);
    if (built) built = sign_certificate(c, ca.key.pkey.get());
    if (!built) return fail(built.error());
    HubCertificate hub;
    hub.cert_pem = to_pem("CERTIFICATE", certificate_der(c));
    auto pkcs8 = pkcs8_der(key->get());
    if (!pkcs8) return fail(pkcs8.error());
    hub.key_pem = to_pem("PRIVATE KEY", pkcs8->span());
    return hub;
}

kiv::Result<std::vector<std::uint8_t>> sign_with_lab_key(const LabCa& ca, std::span<const std::uint8_t> bytes) {
    auto cannot_sign = [] {
        ERR_clear_error();
        return fail(SecurityError::custom("the lab CA key cannot sign"));
    };
    // A missing key or one of another type is refused before a digest context is made.
    if (!ca.key.pkey || EVP_PKEY_get_base_id(ca.key.pkey.get()) != EVP_PKEY_EC) return cannot_sign();
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, ca.key.pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes.data(), bytes.size()) != 1)
        return cannot_sign();
    // The first call gives an upper bound, 72 bytes for P-256. A DER-encoded ECDSA signature is
    // often a byte or two shorter, so the second call's length trims the vector.
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, bytes.data(), bytes.size()) != 1) return cannot_sign();
    signature.resize(length);
    return signature;
}

}  // namespace kiv::security
