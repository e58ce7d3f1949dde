// A PC's certificate request as raw DER: issued or refused with a text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv/security/lab_ca.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto ca = kiv::security::create_lab_ca("Fuzz Lab");
    if (!ca) return 0;
    const auto pem = kiv::security::to_pem("CERTIFICATE REQUEST", std::span(data, size));
    (void)kiv::security::issue_pc_certificate(*ca, pem, "pc-fuzz");
    return 0;
}
