#pragma once

// PEM texts (RFC 7468) to DER. The readers look for the first section of the
// wanted kind and skip the others; their failure texts are the ones the
// hub passes on to people and logs ("certificate: no items found").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/security/secret_bytes.hpp"

namespace kiv::security {

using Der = std::vector<std::uint8_t>;

enum class PrivateKeyKind { pkcs8, rsa, ec };  // "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"

struct PrivateKeyDer {
    PrivateKeyKind kind;
    SecretBytes der;
};

struct PemSection {
    std::string label;
    Der der;
};

// The first "CERTIFICATE" section; Custom "certificate: {}" otherwise.
kiv::Result<Der> load_certificate_pem(std::string_view pem);
// The first private key section; Custom "private key: {}" otherwise.
kiv::Result<PrivateKeyDer> load_private_key_pem(std::string_view pem);
// The first "CERTIFICATE REQUEST" section; Custom "certificate request: {}".
kiv::Result<Der> load_certificate_request_pem(std::string_view pem);
// The first section whatever its label; the failure is the reader's bare
// description (callers word it their own way).
kiv::Result<PemSection> load_first_pem_section(std::string_view pem);

// DER as PEM: lines of 64 characters, each ended by a line feed.
std::string to_pem(std::string_view label, std::span<const std::uint8_t> der);

inline constexpr std::size_t max_pem_section_bytes = 10 * 1024 * 1024;

}  // namespace kiv::security
