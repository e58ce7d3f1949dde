#pragma once

// A PC's own key and what it asks the lab to sign: an ECDSA P-256 key made
// on the PC, a PKCS#10 request for it, and the check that the certificate
// the hub sends back is for that key, names the PC and comes from the lab.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::sim_agent {

using PcKey = std::shared_ptr<EVP_PKEY>;

kiv::Result<PcKey> make_pc_key();
kiv::Result<PcKey> read_pc_key(std::string_view key_pem);

// PKCS#8 PEM ("PRIVATE KEY").
kiv::Result<std::string> pc_key_pem(const PcKey& key);

// A request signed with the key, subject CN = device id.
kiv::Result<std::string> make_csr_pem(const PcKey& key, std::string_view device_id);

// The certificate carries this key, its common name is the device id, and
// the authority's key signed it.
kiv::Status check_issued_certificate(std::string_view cert_pem, const PcKey& key, std::string_view device_id,
                                     std::string_view ca_pem);

}  // namespace kiv::sim_agent
