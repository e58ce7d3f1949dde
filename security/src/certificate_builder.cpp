/*
 * Builds X.509 certificates in steps with OpenSSL. start_certificate makes an unsigned one with
 * key, serial, names and dates, the add_ functions append one extension each, and sign_certificate
 * comes last because the signature covers all of that. certificate_der then encodes the result.
 * The steps share no state but the X509 object, which stays with the caller. Failed steps return a
 * certificate error with OpenSSL's queued text.
 */
#include "certificate_builder.hpp"

#include <openssl/ec.h>
#include <openssl/sha.h>

#include "kiv/security/security_error.hpp"

namespace kiv::security::detail {

namespace {
// The given text is only the fallback; OpenSSL's own queued errors win, and reading them empties
// the queue for the next failure.
kiv::Status certificate_failure(const char* what) {
    return fail(SecurityError::certificate(openssl_error_text(what)));
}

// Drops the fraction of a second, so 1.9 s becomes 1. The time must not lie before 1970, as the
// result is unsigned.
std::uint64_t to_unix_seconds(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Frees an OpenSSL object on every return path. Use it only as a local and do not copy it: both
// copies would free the same pointer.
template <class T, auto Free>
struct Owned {
    T* p;
    ~Owned() {
        if (p) Free(p);
    }
};

// The value must be the OpenSSL struct that belongs to the nid. It is encoded into the
// certificate, so the caller still owns and frees it. Appending does not look for an existing
// extension, so adding the same kind twice leaves two in the certificate.
kiv::Status append_extension(X509* certificate, int nid, void* value, bool critical, const char* what) {
    if (X509_add1_ext_i2d(certificate, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1)
        return certificate_failure(what);
    return kiv::ok();
}
}  // namespace

// Hashes the whole encoded key structure, algorithm included, and keeps the first 20 of the 32
// digest bytes. The serial number hashes only the key bits, so the two values differ for the same
// key.
std::vector<std::uint8_t> key_identifier(X509_PUBKEY* key) {
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, which is why OPENSSL_free
    // follows.
    const int length = i2d_X509_PUBKEY(key, &der);
    if (length <= 0) kiv::invariant_failed("a parsed public key does not encode");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    return {digest, digest + 20};
}

// Each pair is an attribute's NID and its UTF-8 text. Position -1 with set 0 appends each one as a
// separate name component, so the vector's order is the order in the certificate. Returns null if
// OpenSSL refuses an attribute.
X509NamePtr utf8_name(const std::vector<std::pair<int, std::string>>& attributes) {
    X509NamePtr name(X509_NAME_new());
    for (const auto& [nid, value] : attributes)
        // The plain string type (no MBSTRING flag) takes the bytes as they
        // are: a lab name of more than 64 characters stays whole.
        if (X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            return nullptr;
    return name;
}

// Copies both names and leaves the signature and extensions to later calls. For a self-signed
// certificate, subject and issuer are the same name.
kiv::Result<X509Ptr> start_certificate(EVP_PKEY* subject_key, const X509_NAME* subject, const X509_NAME* issuer,
                                       unsigned days) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        return fail(SecurityError::certificate(openssl_error_text("could not start a certificate")));
    if (X509_set_pubkey(certificate.get(), subject_key) != 1)
        return fail(SecurityError::certificate(openssl_error_text("could not set the public key")));

    // Serial: SHA-256 of the public key's bit string, 20 bytes, top bit
    // cleared; the same key always gives the same serial.
    const unsigned char* key_bits = nullptr;
    int key_bits_length = 0;
    // The pointer is borrowed from the certificate's key, so this has to come after
    // X509_set_pubkey and nothing is freed.
    X509_PUBKEY_get0_param(nullptr, &key_bits, &key_bits_length, nullptr, X509_get_X509_PUBKEY(certificate.get()));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key_bits, static_cast<std::size_t>(key_bits_length), digest);
    // A set top bit would make DER put a zero byte in front to keep the number positive, giving 21
    // bytes where certificates allow 20. A first byte of 0x9c becomes 0x1c.
    digest[0] &= 0x7f;
    Owned<BIGNUM, BN_free> number{BN_bin2bn(digest, 20, nullptr)};
    if (!number.p || !BN_to_ASN1_INTEGER(number.p, X509_get_serialNumber(certificate.get())))
        return fail(SecurityError::certificate(openssl_error_text("could not set the serial number")));

    // ASN1_TIME_set picks the encoding by year: UTCTime through 2049, GeneralizedTime from 2050.
    const ValidityWindow window = validity_window(days);
    if (X509_set_subject_name(certificate.get(), subject) != 1 ||
        X509_set_issuer_name(certificate.get(), issuer) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(to_unix_seconds(window.not_before))) ||
        !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(to_unix_seconds(window.not_after))))
        return fail(SecurityError::certificate(openssl_error_text("could not set names and validity")));
    return certificate;
}

kiv::Status add_key_usage(X509* certificate, std::uint32_t bits, bool critical) {
    Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage{ASN1_BIT_STRING_new()};
    // KU_* flags are the DER bits in reading order within each byte.
    static const std::pair<std::uint32_t, int> bit_numbers[] = {
        {KU_DIGITAL_SIGNATURE, 0}, {KU_NON_REPUDIATION, 1}, {KU_KEY_ENCIPHERMENT, 2}, {KU_DATA_ENCIPHERMENT, 3},
        {KU_KEY_AGREEMENT, 4},     {KU_KEY_CERT_SIGN, 5},   {KU_CRL_SIGN, 6},         {KU_ENCIPHER_ONLY, 7},
        {KU_DECIPHER_ONLY, 8}};
    // For example, KU_KEY_CERT_SIGN with KU_CRL_SIGN is 0x06 and sets bits 5 and 6. Flags outside
    // the table are ignored.
    for (const auto& [flag, bit] : bit_numbers)
        if ((bits & flag) && ASN1_BIT_STRING_set_bit(usage.p, bit, 1) != 1) return certificate_failure("key usage");
    return append_extension(certificate, NID_key_usage, usage.p, critical, "could not add the key usage");
}

kiv::Status add_subject_key_id(X509* certificate, const std::vector<std::uint8_t>& key_id) {
    Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> id{ASN1_OCTET_STRING_new()};
    if (!ASN1_OCTET_STRING_set(id.p, key_id.data(), static_cast<int>(key_id.size())))
        return certificate_failure("subject key identifier");
    return append_extension(certificate, NID_subject_key_identifier, id.p, false,
                            "could not add the subject key identifier");
}

// The key id must be the issuer's subject key identifier byte for byte, or verifiers will not
// match the certificate to its authority.
kiv::Status add_authority_key_id(X509* certificate, const std::vector<std::uint8_t>& key_id) {
    Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> authority{AUTHORITY_KEYID_new()};
    // The authority struct owns this string and frees it with itself.
    authority.p->keyid = ASN1_OCTET_STRING_new();
    if (!authority.p->keyid ||
        !ASN1_OCTET_STRING_set(authority.p->keyid, key_id.data(), static_cast<int>(key_id.size())))
        return certificate_failure("authority key identifier");
    return append_extension(certificate, NID_authority_key_identifier, authority.p, false,
                            "could not add the authority key identifier");
}

kiv::Status add_ca_basic_constraints(X509* certificate) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints{BASIC_CONSTRAINTS_new()};
    // DER writes the boolean true as 0xff.
    constraints.p->ca = 0xff;
    constraints.p->pathlen = ASN1_INTEGER_new();
    // A path length of 0 lets this authority sign end certificates but no further authority below
    // it.
    if (!constraints.p->pathlen || !ASN1_INTEGER_set(constraints.p->pathlen, 0))
        return certificate_failure("basic constraints");
    return append_extension(certificate, NID_basic_constraints, constraints.p, true,
                            "could not add the basic constraints");
}

kiv::Status add_dns_name(X509* certificate, std::string_view dns) {
    Owned<GENERAL_NAMES, GENERAL_NAMES_free> names{sk_GENERAL_NAME_new_null()};
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names.p || !name || !text || !ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()))) {
        // Nothing owns these two yet, so each is freed by hand; both calls accept null.
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        return certificate_failure("subject alternative name");
    }
    // From here the name owns the text, and after the push the list owns the name, so freeing the
    // list releases all three.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.p, name);
    return append_extension(certificate, NID_subject_alt_name, names.p, false,
                            "could not add the subject alternative name");
}

kiv::Status add_extended_key_usage(X509* certificate, int purpose_nid) {
    EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
    if (!usages) return certificate_failure("extended key usage");
    sk_ASN1_OBJECT_push(usages, OBJ_nid2obj(purpose_nid));
    auto added = append_extension(certificate, NID_ext_key_usage, usages, false,
                                  "could not add the extended key usage");
    // OBJ_nid2obj returns OpenSSL's built-in object for a known NID, and ASN1_OBJECT_free leaves
    // such objects alone.
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    return added;
}

kiv::Status sign_certificate(X509* certificate, EVP_PKEY* key) {
    // X509_sign returns the signature's length, so success is any positive value and not just 1.
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) return certificate_failure("could not sign the certificate");
    return kiv::ok();
}

// Call it after signing. The buffer OpenSSL allocated is copied into the vector and then freed.
Der certificate_der(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) kiv::invariant_failed("a signed certificate does not encode");
    Der out(der, der + length);
    OPENSSL_free(der);
    return out;
}

kiv::Result<EvpPkeyPtr> new_p256_key() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(SecurityError::certificate(openssl_error_text("could not generate a key")));
    return key;
}

// Encodes the private key without a password, so the result is secret.
kiv::Result<SecretBytes> pkcs8_der(EVP_PKEY* key) {
    Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info{EVP_PKEY2PKCS8(key)};
    unsigned char* der = nullptr;
    // A failed conversion becomes -1 and shares the error path of a failed encoding.
    const int length = info.p ? i2d_PKCS8_PRIV_KEY_INFO(info.p, &der) : -1;
    if (length <= 0) return fail(SecurityError::certificate(openssl_error_text("could not encode the key")));
    SecretBytes out(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    // The temporary buffer holds the plain key, so it is wiped before it is freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

}  // namespace kiv::security::detail
