// The PEM readers on any text: a DER or one of their texts, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/security/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kiv::security::load_certificate_pem(text);
    (void)kiv::security::load_private_key_pem(text);
    (void)kiv::security::load_certificate_request_pem(text);
    (void)kiv::security::load_first_pem_section(text);
    return 0;
}
