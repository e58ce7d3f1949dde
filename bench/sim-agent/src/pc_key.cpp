/*
 * Makes and reads a PC's private key, wraps it in a certificate request, and checks the
 * certificate that comes back. Keys travel as PEM text outside and as an owned OpenSSL key inside.
 * The text passes through memory BIOs, and failures come back as results that carry OpenSSL's
 * message where there is one.
 */
#include "kiv/sim_agent/pc_key.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kiv/security/security_error.hpp"

namespace kiv::sim_agent {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Request = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

Bio memory_bio() { return Bio(BIO_new(BIO_s_mem()), BIO_free); }

// The BIO reads straight from the caller's text without copying it, so the text must outlive the
// BIO.
Bio reading_bio(std::string_view text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer and has no terminating zero, so the bytes are
    // copied by length while the BIO still lives.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

kiv::Result<Cert> read_cert(std::string_view pem, std::string_view what) {
    auto bio = reading_bio(pem);
    Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) return kiv::fail(std::string(what) + " is not a PEM certificate: " +
                                security::openssl_error_text("no certificate found"));
    return cert;
}

std::string common_name(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    // A certificate without a common name gives an empty string, which then fails the comparison
    // with any device id that is not empty.
    if (index < 0) return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    // OpenSSL allocated the UTF-8 copy, so it must be freed here once the string holds its own.
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

kiv::Result<PcKey> make_pc_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return kiv::fail("could not make a key: " + security::openssl_error_text("key generation failed"));
    return PcKey(key, EVP_PKEY_free);
}

kiv::Result<PcKey> read_pc_key(std::string_view key_pem) {
    auto bio = reading_bio(key_pem);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) return kiv::fail("the key is not a PEM private key: " + security::openssl_error_text("no key found"));
    return PcKey(key, EVP_PKEY_free);
}

kiv::Result<std::string> pc_key_pem(const PcKey& key) {
    auto bio = memory_bio();
    // No cipher and no passphrase are passed, so read_pc_key can read the text back without one.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return kiv::fail("could not write the key: " + security::openssl_error_text("PEM writing failed"));
    return bio_text(bio.get());
}

kiv::Result<std::string> make_csr_pem(const PcKey& key, std::string_view device_id) {
    Request request(X509_REQ_new(), X509_REQ_free);
    if (!request) return kiv::fail("could not make the certificate request");
    // The name belongs to the request: entries added to it land in the request, and it must not be
    // freed separately.
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    // X509_REQ_sign returns the signature's size rather than 1, hence the different test at the
    // end. The public key has to be set before signing, because the signature covers it.
    if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(device_id.data()),
                                   static_cast<int>(device_id.size()), -1, 0) != 1 ||
        X509_REQ_set_pubkey(request.get(), key.get()) != 1 || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
        return kiv::fail("could not make the certificate request: " + security::openssl_error_text("signing failed"));
    auto bio = memory_bio();
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1)
        return kiv::fail("could not write the certificate request");
    return bio_text(bio.get());
}

// The certificate must hold this key, name this device and verify under the authority's key,
// tested in that order; the first mismatch decides the error.
kiv::Status check_issued_certificate(std::string_view cert_pem, const PcKey& key, std::string_view device_id,
                                     std::string_view ca_pem) {
    auto cert = read_cert(cert_pem, "the issued certificate");
    if (!cert) return kiv::fail(cert.error());
    auto ca = read_cert(ca_pem, "the lab authority");
    if (!ca) return kiv::fail(ca.error());
    // This key is borrowed from the certificate and is not freed here.
    EVP_PKEY* cert_key = X509_get0_pubkey(cert->get());
    if (!cert_key || EVP_PKEY_eq(cert_key, key.get()) != 1)
        return kiv::fail("the issued certificate does not carry this PC's key");
    if (common_name(cert->get()) != device_id) return kiv::fail("the issued certificate names another PC");
    EVP_PKEY* ca_key = X509_get0_pubkey(ca->get());
    if (!ca_key || X509_verify(cert->get(), ca_key) != 1) {
        security::openssl_error_text("");
        return kiv::fail("the issued certificate is not signed by the lab authority");
    }
    return kiv::ok();
}

}  // namespace kiv::sim_agent
