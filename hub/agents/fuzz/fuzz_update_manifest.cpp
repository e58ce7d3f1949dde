// A manifest from the updates folder, once its signature verified: the
// reader and its checks give a manifest or an error, never a crash, and what
// they accept keeps every rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/hub/agents/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = kiv::hub::read_manifest(text);
    if (!manifest) {
        if (manifest.error().kind != kiv::hub::UpdateError::Kind::invalid) std::abort();
        return 0;
    }
    using namespace kiv::hub;
    if (manifest->name != agent_package_name || !is_package_text(manifest->version) ||
        !is_package_text(manifest->arch) || !is_package_text(manifest->file) ||
        !manifest->file.ends_with(package_suffix) || manifest->size == 0 || manifest->size > max_package_bytes ||
        !is_hex_digest(manifest->sha256)) {
        std::abort();
    }
    return 0;
}
