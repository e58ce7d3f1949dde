#pragma once

// Whether a manifest in the updates folder may be offered: signed by a
// trusted Ed25519 key over its exact bytes, describing the agent package,
// and matching that package byte for byte. The signature is checked before
// the manifest's JSON is read, so unsigned text is never parsed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"
#include "kiv/protocol/update_manifest.hpp"

namespace kiv::hub {

using protocol::Manifest;

inline constexpr std::string_view agent_package_name = "talvek-kiv-agent";
inline constexpr std::string_view package_suffix = ".pkg.tar.zst";
inline constexpr std::uint64_t max_package_bytes = 536'870'912;

struct UpdateError {
    enum class Kind { not_signed, invalid, mismatch };
    Kind kind = Kind::not_signed;
    std::string detail;  // invalid only

    std::string text() const;
    bool operator==(const UpdateError&) const = default;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_", "-" and "+", not
// starting with ".".
bool is_package_text(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_hex_digest(std::string_view text);

// The manifest when the signature (base64, trimmed here) verifies under one
// of the keys (base64 texts of 32-byte public keys, tried in order; one that
// does not decode is skipped) and the manifest passes its checks.
tl::expected<Manifest, UpdateError> verify_manifest(std::string_view manifest_text, std::string_view signature_text,
                                                    std::span<const std::string> keys);

// The manifest's JSON read and checked, without any signature: only for
// text whose signature was already verified (and for fuzzing).
tl::expected<Manifest, UpdateError> read_manifest(std::string_view manifest_text);

// The package read from an open file descriptor in pieces, at most
// size + 1 bytes: it must be exactly the manifest's size long and have its
// SHA-256. The descriptor stays open.
tl::expected<void, UpdateError> check_package(const Manifest& manifest, int fd);

}  // namespace kiv::hub
