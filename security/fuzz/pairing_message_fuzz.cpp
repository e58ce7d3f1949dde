// A peer's pairing message and tag of any bytes: keys or a Pairing error,
// then CodeMismatch or success for the tag; never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kiv/security/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::size_t split = size < 33 ? size : 33;
    auto [state, own] = kiv::security::pairing_start("123456");
    auto keys = kiv::security::pairing_finish(std::move(state), input.first(split));
    if (keys) (void)kiv::security::verify_pairing_tag(*keys, kiv::security::ca_certificate_label, own, input.subspan(split));
    return 0;
}
