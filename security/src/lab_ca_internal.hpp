#pragma once

#include "kiv/security/lab_ca.hpp"
#include <openssl/err.h>

#include "openssl_handles.hpp"

namespace kiv::security::detail {

// The authority as held in memory, from its certificate and key.
kiv::Result<LabCa> lab_ca_from(X509* certificate, EvpPkeyPtr key);
kiv::Result<X509NamePtr> issuer_name(const LabCa& ca);

}  // namespace kiv::security::detail
