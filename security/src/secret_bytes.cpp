/*
 * Overwrites a secret's bytes before letting them go.
 */
#include "kiv/security/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace kiv::security {

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    // Must come last: afterwards size() is 0.
    bytes_.clear();
}

}  // namespace kiv::security
