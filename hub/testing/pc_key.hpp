#pragma once

// PC keys and certificate requests made with OpenSSL, for tests and fuzz
// targets alike (no test framework here).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace kiv::hub::testing {

// A PC's key and its certificate request, PEM.
struct PcKey {
    std::string key_pem;
    std::string csr_pem;
};

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

inline PcKey make_pc_key(const std::string& common_name) {
    PcKey out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    X509_REQ_sign(req, key, EVP_sha256());
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(kb);
    BIO* rb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(rb, req);
    out.csr_pem = bio_text(rb);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace kiv::hub::testing
