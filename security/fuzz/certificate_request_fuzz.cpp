// A PC's certificate request as raw DER: issued or refused with a text.
// An issued certificate verifies under the lab authority, names the device
// and carries the request's own public key.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "kiv/security/lab_ca.hpp"
#include "kiv/security/pem.hpp"

namespace {

// The free function is part of the type, so the deleter holds no state; unique_ptr does not call
// it for null.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Freer<X509_REQ, X509_REQ_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// d2i_X509 moves the pointer it is given, hence the local copy. Bytes that are not a certificate
// give a null pointer, which the caller has to check.
X509Ptr read_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Points into the static result held by LLVMFuzzerInitialize, so it stays valid for every input
// and is never freed here.
const kiv::security::LabCa* lab_ca = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One authority serves the whole run, because generating a key for each input would slow the
    // fuzzing down.
    static auto ca = kiv::security::create_lab_ca("Fuzz Lab");
    if (!ca) std::abort();
    lab_ca = &*ca;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pem = kiv::security::to_pem("CERTIFICATE REQUEST", std::span(data, size));
    auto issued = kiv::security::issue_pc_certificate(*lab_ca, pem, "pc-fuzz");
    // A refusal is a normal outcome for arbitrary bytes; from here on, a failed check is a broken
    // promise and aborts.
    if (!issued) return 0;

    auto der = kiv::security::load_certificate_pem(*issued);
    if (!der) std::abort();
    X509Ptr certificate = read_der(*der);
    X509Ptr authority = read_der(lab_ca->cert_der);
    if (!certificate || !authority) std::abort();

    StorePtr store(X509_STORE_new());
    StoreContextPtr context(X509_STORE_CTX_new());
    // The store takes its own reference to the authority, so the X509Ptr still releases its own.
    if (!store || !context || X509_STORE_add_cert(store.get(), authority.get()) != 1) std::abort();
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1) std::abort();
    // Set after init, which resets the context. With this purpose, verification also demands that
    // the certificate be usable by a TLS client, not just that its chain holds.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(context.get()) != 1) std::abort();

    const unsigned char* p = data;
    RequestPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(size)));
    // EVP_PKEY_eq gives 0 for different keys and a negative value for keys it cannot compare, so
    // only 1 counts as a match.
    if (!request || EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), X509_REQ_get0_pubkey(request.get())) != 1)
        std::abort();
    char name[64] = {};
    // A missing common name gives -1. The 64 bytes hold the 7 characters of "pc-fuzz" and the NUL
    // with room to spare.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name) < 0 ||
        std::string(name) != "pc-fuzz")
        std::abort();
    return 0;
}
