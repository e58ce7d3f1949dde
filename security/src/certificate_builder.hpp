#pragma once

// The parts every certificate of the lab shares: serial from the subject
// key, SHA-256 key identifiers, UTF8String names one attribute per RDN, the
// validity window, extensions appended in the order asked for.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/security/lab_ca.hpp"
#include <openssl/err.h>

#include "openssl_handles.hpp"

namespace kiv::security::detail {

// First 20 bytes of SHA-256 over the SubjectPublicKeyInfo DER.
std::vector<std::uint8_t> key_identifier(X509_PUBKEY* key);

// Names as (NID, UTF-8 value) pairs, in order.
X509NamePtr utf8_name(const std::vector<std::pair<int, std::string>>& attributes);

// A version 3 certificate with serial, names, validity and the subject key
// taken as is; no extensions yet.
kiv::Result<X509Ptr> start_certificate(EVP_PKEY* subject_key, const X509_NAME* subject, const X509_NAME* issuer,
                                       unsigned days);

kiv::Status add_key_usage(X509* certificate, std::uint32_t bits, bool critical);
kiv::Status add_subject_key_id(X509* certificate, const std::vector<std::uint8_t>& key_id);
kiv::Status add_authority_key_id(X509* certificate, const std::vector<std::uint8_t>& key_id);
kiv::Status add_ca_basic_constraints(X509* certificate);
kiv::Status add_dns_name(X509* certificate, std::string_view name);
kiv::Status add_extended_key_usage(X509* certificate, int purpose_nid);

kiv::Status sign_certificate(X509* certificate, EVP_PKEY* key);

Der certificate_der(X509* certificate);

kiv::Result<EvpPkeyPtr> new_p256_key();
kiv::Result<SecretBytes> pkcs8_der(EVP_PKEY* key);

}  // namespace kiv::security::detail
