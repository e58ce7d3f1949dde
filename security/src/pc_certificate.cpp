// Issuing a PC's client certificate from its certificate request. Nothing
// of the request but its public key reaches the certificate; the request is
// still checked so a malformed or forged one is refused with a clear text.

#include <openssl/rsa.h>

#include <algorithm>

#include "certificate_builder.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/security_error.hpp"
#include "lab_ca_internal.hpp"

namespace kiv::security {

using namespace detail;

namespace {

constexpr const char* unparsable = "Could not parse certificate signing request";
constexpr const char* bad_signature = "Invalid CSR signature";
constexpr const char* unsupported_algorithm = "The requested signature algorithm is not supported";
constexpr const char* unsupported_extension = "Unsupported extension requested in CSR";
constexpr const char* bad_alternative_name = "Invalid subject alternative name type";

// Clears OpenSSL's thread-wide error queue before failing. The fixed text says all the caller
// gets, and entries left behind could turn up in the message of a later, unrelated OpenSSL
// failure.
tl::unexpected<kiv::Error> refuse(const char* text) {
    ERR_clear_error();
    return fail(SecurityError::certificate(text));
}

bool is_sha2(int nid) { return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512; }

// Accepts both plain RSA keys and keys restricted to PSS, so a caller that needs PKCS#1 v1.5 must
// rule out the second kind itself. A 2047-bit modulus is refused, 2048 is the smallest that
// passes.
bool rsa_strong_enough(EVP_PKEY* key) {
    const int type = EVP_PKEY_get_base_id(key);
    return (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && EVP_PKEY_get_bits(key) >= 2048;
}

// The RSASSA-PSS identifier does not name its hash; the hash sits in the algorithm's parameters,
// which have to be decoded before it can be judged.
bool pss_hash_supported(const X509_ALGOR* algorithm) {
    int parameter_type = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameter_type, &parameter, algorithm);
    // Absent parameters have another type and are refused here, before the pointer is read as a
    // string.
    if (parameter_type != V_ASN1_SEQUENCE) return false;
    ASN1_TYPE wrapped;
    wrapped.type = V_ASN1_SEQUENCE;
    // Only borrows the string inside the request's algorithm, so wrapped is never freed. The cast
    // drops const because the union field has none; unpacking just reads it.
    wrapped.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(parameter));
    auto* pss = static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), &wrapped));
    if (!pss) return false;
    // An absent hash algorithm means SHA-1.
    const bool supported = pss->hashAlgorithm && is_sha2(OBJ_obj2nid(pss->hashAlgorithm->algorithm));
    RSA_PSS_PARAMS_free(pss);
    return supported;
}

// ECDSA on P-256 or P-384 with SHA-2, Ed25519, RSA of 2048 bits or more
// with PKCS#1 v1.5 or PSS and SHA-2.
bool signature_algorithm_supported(const X509_ALGOR* algorithm, EVP_PKEY* key) {
    // The identifier and the key are checked against each other, so a request cannot name one
    // algorithm and carry a key of another. An identifier without a case is refused.
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    switch (OBJ_obj2nid(object)) {
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ecdsa_with_SHA512: {
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
        char group[64] = {};
        std::size_t length = 0;
        // Fails for a key without a named curve, and for a name that does not fit the buffer; both
        // count as unsupported.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
        const std::string_view name(group, length);
        // Each curve goes by two names, OpenSSL's and NIST's, and either may be reported. The hash
        // is not tied to the curve: P-256 with SHA-512 passes.
        return name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384";
    }
    case NID_ED25519:
        return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
        // The extra type test keeps out PSS-only keys, which rsa_strong_enough lets through but
        // which cannot make a PKCS#1 v1.5 signature.
        return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && rsa_strong_enough(key);
    case NID_rsassaPss:
        return rsa_strong_enough(key) && pss_hash_supported(algorithm);
    default:
        return false;
    }
}

kiv::Status check_requested_extensions(X509_REQ* request) {
    // A null stack can mean no extensions or ones that do not decode. Looking for the attribute
    // itself tells the two apart: present but null is a parse failure, absent is fine.
    const bool has_request_attribute = X509_REQ_get_attr_by_NID(request, NID_ext_req, -1) >= 0 ||
                                       X509_REQ_get_attr_by_NID(request, NID_ms_ext_req, -1) >= 0;
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    if (!extensions) {
        if (has_request_attribute) return refuse(unparsable);
        return kiv::ok();
    }
    kiv::Status verdict = kiv::ok();
    // Stops at the first refused extension, so its text is the one reported.
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions) && verdict; ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
        switch (OBJ_obj2nid(X509_EXTENSION_get_object(extension))) {
        // Accepted without reading the content, since it has no effect: a request asking to be a
        // CA gets the same certificate as one that does not.
        case NID_key_usage:
        case NID_basic_constraints:
            break;
        case NID_subject_alt_name: {
            auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
            if (!names) {
                verdict = refuse(bad_alternative_name);
                break;
            }
            for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
                const int type = sk_GENERAL_NAME_value(names, n)->type;
                // Other name types, such as DNS names and IP addresses, pass. The loop runs on
                // after a refusal so that names is freed in one place.
                if (type == GEN_OTHERNAME || type == GEN_X400 || type == GEN_EDIPARTY) verdict = refuse(bad_alternative_name);
            }
            GENERAL_NAMES_free(names);
            break;
        }
        case NID_ext_key_usage: {
            auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(extension));
            if (!usages) {
                verdict = refuse(unsupported_extension);
                break;
            }
            static const int standard[] = {NID_server_auth, NID_client_auth, NID_code_sign,
                                           NID_email_protect, NID_time_stamp, NID_OCSP_sign};
            for (int n = 0; n < sk_ASN1_OBJECT_num(usages); ++n) {
                const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, n));
                // An identifier OpenSSL does not know maps to NID_undef, which is not in the list,
                // so private usages are refused as well.
                if (std::find(std::begin(standard), std::end(standard), nid) == std::end(standard))
                    verdict = refuse(unsupported_extension);
            }
            sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
            break;
        }
        default:
            verdict = refuse(unsupported_extension);
        }
    }
    // The stack is the caller's to free, elements included; the loop has no early return, so every
    // verdict comes through here.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    return verdict;
}

}  // namespace

// Decodes the request, checks its algorithm, signature and extensions in that order, then builds a
// new certificate around its key. The name comes from device_id, not from the subject the request
// asks for.
kiv::Result<std::string> issue_pc_certificate(const LabCa& ca, std::string_view csr_pem, std::string_view device_id) {
    // The first section, whatever its label: agents have sent requests under
    // more than one label.
    auto section = load_first_pem_section(csr_pem);
    if (!section) return refuse(unparsable);
    const unsigned char* p = section->der.data();
    X509ReqPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(section->der.size())));
    // Decoding moves p past what it read, so p short of the end means extra bytes after the
    // request, which are refused too.
    if (!request || p != section->der.data() + section->der.size()) return refuse(unparsable);
    // Borrowed from the request, so it must not be freed and is valid only while request lives.
    // Null means a key OpenSSL cannot decode.
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    if (!key) return refuse(unparsable);

    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(request.get(), nullptr, &algorithm);
    if (!signature_algorithm_supported(algorithm, key)) return refuse(unsupported_algorithm);
    // Shows that the sender holds the private key. The result can be negative on an error as well
    // as 0 on a mismatch, so only 1 counts as success.
    if (X509_REQ_verify(request.get(), key) != 1) return refuse(bad_signature);
    if (auto checked = check_requested_extensions(request.get()); !checked) return fail(checked.error());

    auto issuer = issuer_name(ca);
    if (!issuer) return fail(issuer.error());
    X509NamePtr subject = utf8_name({{NID_commonName, std::string(device_id)}});
    if (!subject) return refuse("could not build the name");
    auto certificate = start_certificate(key, subject.get(), issuer->get(), pc_certificate_days);
    if (!certificate) return fail(certificate.error());
    X509* c = certificate->get();

    // The key goes into the certificate exactly as the request encoded it.
    const auto request_key_id = key_identifier(X509_REQ_get_X509_PUBKEY(request.get()));
    // Compared before signing, so a key that ended up with a different identifier stops the issue
    // while no signed certificate exists.
    if (key_identifier(X509_get_X509_PUBKEY(c)) != request_key_id) return refuse(unsupported_algorithm);

    // Each step runs only if the one before succeeded, so built keeps the first error. Signing
    // comes last because the signature covers the extensions: one added afterwards would make it
    // invalid.
    kiv::Status built = add_authority_key_id(c, ca.issuer.key_id);
    if (built) built = add_key_usage(c, KU_DIGITAL_SIGNATURE, true);
    if (built) built = add_extended_key_usage(c, NID_client_auth);
    if (built) built = sign_certificate(c, ca.key.pkey.get());
    if (!built) return fail(built.error());
    return to_pem("CERTIFICATE", certificate_der(c));
}

}  // namespace kiv::security
