#include "kiv/security/ed25519.hpp"

#include <openssl/err.h>

#include "openssl_handles.hpp"

namespace kiv::security {

bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != ed25519_public_key_bytes || signature.size() != ed25519_signature_bytes) return false;
    EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    static const std::uint8_t empty = 0;
    const auto* data = message.empty() ? &empty : message.data();
    // Ed25519 hashes inside the signature scheme: no digest, and one call
    // over the whole message.
    const bool valid = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, message.size()) == 1;
    // A refused signature leaves reasons on this thread's error queue; they
    // must not show up in the next unrelated OpenSSL error text.
    if (!valid) ERR_clear_error();
    return valid;
}

}  // namespace kiv::security
