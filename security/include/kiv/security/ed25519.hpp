#pragma once

// Ed25519 signature checks (RFC 8032), for signed agent updates.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::security {

inline constexpr std::size_t ed25519_public_key_bytes = 32;
inline constexpr std::size_t ed25519_signature_bytes = 64;

// True when the signature is valid for the message under the key. A key or
// signature of the wrong length is simply not valid.
bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace kiv::security
