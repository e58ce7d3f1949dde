// The strict base64 reader of signatures and keys: whatever it accepts is
// the one canonical text of its bytes, so no two texts give the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/security/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = kiv::security::decode_base64(text)) {
        if (kiv::security::encode_base64(*bytes) != text) std::abort();
    }
    const auto trimmed = kiv::security::trim_ascii_space(text);
    if (trimmed.size() > text.size()) std::abort();
    return 0;
}
