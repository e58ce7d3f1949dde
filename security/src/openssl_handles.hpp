/*
 * Gives OpenSSL objects a single owner that calls the matching free function, and can turn a key's
 * owner into a shared one.
 */
#pragma once

// Owning handles for OpenSSL objects.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kiv::security {

// The free function is part of the type, so the deleter stores nothing.
template <auto Free>
struct OpensslFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpensslFree<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpensslFree<X509_NAME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free_all>>;

// The argument gives up the key, and the last shared copy frees it.
inline std::shared_ptr<EVP_PKEY> share(EvpPkeyPtr key) { return {key.release(), EVP_PKEY_free}; }

}  // namespace kiv::security
