#pragma once

// The lab certificate authority: made once per data directory, kept in
// "ca.crt" and "ca.key", loaded at every start, never replaced behind the
// lab's back (every paired PC trusts exactly this authority). It issues the
// hub's TLS server certificate and the PCs' client certificates.

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/security/secret_bytes.hpp"

namespace kiv::security {

inline constexpr std::string_view hub_server_name = "talvek-kiv-hub";
inline constexpr std::string_view lab_ca_cert_file = "ca.crt";
inline constexpr std::string_view lab_ca_key_file = "ca.key";

inline constexpr unsigned lab_ca_days = 7300;
inline constexpr unsigned hub_certificate_days = 397;
inline constexpr unsigned pc_certificate_days = 365;

// One of the two authority files exists without the other. The hub words
// this its own way; incomplete_lab_authority tells which file is which.
inline constexpr kiv::ErrorKind lab_ca_key_missing_kind{"lab_ca_key_missing"};
inline constexpr kiv::ErrorKind lab_ca_cert_missing_kind{"lab_ca_cert_missing"};

struct IncompleteLabAuthority {
    std::string_view present;
    std::string_view missing;
};
std::optional<IncompleteLabAuthority> incomplete_lab_authority(const kiv::Error& error);

struct ValidityWindow {
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;
};
ValidityWindow validity_window(unsigned days);

// An ECDSA P-256 private key with its PKCS#8 DER.
struct LabKey {
    std::shared_ptr<EVP_PKEY> pkey;
    SecretBytes pkcs8_der;
};

// What signing needs besides the key, taken from the authority's
// certificate as stored.
struct LabIssuer {
    Der subject_der;
    std::vector<std::uint8_t> key_id;
    std::uint32_t key_usage = 0;  // OpenSSL's KU_* bits
};

struct LabCa {
    std::string cert_pem;
    LabKey key;
    LabIssuer issuer;
    Der cert_der;
};

struct HubCertificate {
    std::string cert_pem;
    std::string key_pem;  // PKCS#8

    HubCertificate() = default;
    HubCertificate(const HubCertificate&) = default;
    HubCertificate(HubCertificate&&) = default;
    HubCertificate& operator=(const HubCertificate&) = default;
    HubCertificate& operator=(HubCertificate&&) = default;
    ~HubCertificate();
};

kiv::Result<LabCa> create_lab_ca(std::string_view lab_name);

// Loads "ca.crt" and "ca.key" from the directory; makes a new authority only
// when neither file exists. One file without the other, an unreadable file
// or a key of another certificate fail, and nothing is changed on disk.
kiv::Result<LabCa> load_or_create_lab_ca(const std::filesystem::path& directory, std::string_view lab_name);

kiv::Result<HubCertificate> issue_hub_certificate(const LabCa& ca);

// A client certificate for the request's public key with CN = device id and
// nothing else of the request.
kiv::Result<std::string> issue_pc_certificate(const LabCa& ca, std::string_view csr_pem, std::string_view device_id);

// ECDSA P-256 with SHA-256 over the bytes, signature in ASN.1 DER.
kiv::Result<std::vector<std::uint8_t>> sign_with_lab_key(const LabCa& ca, std::span<const std::uint8_t> bytes);

namespace detail {
// Test hooks into the authority's file steps.
struct LabCaFileHooks {
    // Called with each new file after it was created and given its mode,
    // before its first byte is written.
    std::function<void(const std::filesystem::path&)> before_first_byte;
};
kiv::Result<LabCa> load_or_create_lab_ca(const std::filesystem::path& directory, std::string_view lab_name,
                                         const LabCaFileHooks& hooks);
}  // namespace detail

}  // namespace kiv::security
