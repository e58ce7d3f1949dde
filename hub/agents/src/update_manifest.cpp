/*
 * Decides whether a manifest's text is signed and well formed, and whether an open package file is
 * the one it describes. verify_manifest checks the signature over the raw text before parsing it,
 * so it reads no field of an unsigned manifest. The parsed fields are then held to fixed character
 * sets and sizes, and check_package compares a file's length and SHA-256 with them. Failures come
 * back as an UpdateError whose kind selects the message.
 */
#include "kiv/hub/agents/update_manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/json.hpp"
#include "kiv/security/base64.hpp"
#include "kiv/security/ed25519.hpp"

namespace kiv::hub {

namespace {

// Upper bound of the read buffer in check_package; a smaller package gets a buffer of its size
// plus one byte.
constexpr std::size_t hash_piece_bytes = 1024 * 1024;

tl::unexpected<UpdateError> invalid(std::string detail) {
    return tl::unexpected(UpdateError{UpdateError::Kind::invalid, std::move(detail)});
}

// The signature covers the manifest's exact bytes, so even a changed line ending breaks it, while
// space around the base64 text of the signature or a key does no harm. A key that does not decode
// or has the wrong length is skipped and the next one is tried; without a usable key the answer is
// false.
bool signed_by_one_of(std::string_view manifest_text, std::string_view signature_text,
                      std::span<const std::string> keys) {
    const auto signature = security::decode_base64(security::trim_ascii_space(signature_text));
    if (!signature || signature->size() != security::ed25519_signature_bytes) return false;
    const std::span message(reinterpret_cast<const std::uint8_t*>(manifest_text.data()), manifest_text.size());
    for (const auto& text : keys) {
        const auto key = security::decode_base64(security::trim_ascii_space(text));
        if (!key || key->size() != security::ed25519_public_key_bytes) continue;
        if (security::verify_ed25519(*key, message, *signature)) return true;
    }
    return false;
}

}  // namespace

std::string UpdateError::text() const {
    // There is no default label, so a compiler can warn when a kind is added without a text.
    switch (kind) {
        case Kind::not_signed: return "the update is not signed by a TALVEK release key";
        case Kind::invalid: return "the update's manifest is not valid: " + detail;
        case Kind::mismatch: return "the package file does not match its signed manifest";
    }
    return {};
}

// With no '/' in the allowed set and no leading dot, an accepted text joined to a folder names an
// entry directly inside it: "a..b" passes, ".." and "../x" do not.
bool is_package_text(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
}

// Uppercase digits are refused because the digest is later compared as text with lowercase hex.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

tl::expected<Manifest, UpdateError> verify_manifest(std::string_view manifest_text, std::string_view signature_text,
                                                    std::span<const std::string> keys) {
    if (!signed_by_one_of(manifest_text, signature_text, keys)) {
        return tl::unexpected(UpdateError{UpdateError::Kind::not_signed, {}});
    }
    return read_manifest(manifest_text);
}

// Checks no signature; verify_manifest does that before it calls this. Later code builds on these
// limits: the file name is joined to the updates folder, and the size sets how much check_package
// reads.
tl::expected<Manifest, UpdateError> read_manifest(std::string_view manifest_text) {
    auto manifest = protocol::read_json<Manifest>(manifest_text);
    if (!manifest) return invalid(manifest.error().full_text());
    if (manifest->name != agent_package_name) return invalid("not the talvek-kiv-agent package");
    if (!is_package_text(manifest->file) || !manifest->file.ends_with(package_suffix)) return invalid("file name");
    if (!is_package_text(manifest->version) || !is_package_text(manifest->arch)) {
        return invalid("version or architecture");
    }
    if (manifest->size == 0 || manifest->size > max_package_bytes) return invalid("size");
    if (!is_hex_digest(manifest->sha256)) return invalid("checksum");
    return std::move(*manifest);
}

// Reads from the descriptor's current position and leaves it open, so the caller passes a freshly
// opened file and closes it. A read or digest error gives the same mismatch as wrong bytes.
tl::expected<void, UpdateError> check_package(const Manifest& manifest, int fd) {
    const auto mismatch = tl::unexpected(UpdateError{UpdateError::Kind::mismatch, {}});
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return mismatch;
    // One byte more than the size is enough to tell a longer file.
    const std::uint64_t limit = manifest.size + 1;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(limit, hash_piece_bytes)));
    std::uint64_t total = 0;
    // For a size of 10 the limit is 11. A 10-byte file ends with total 10 and goes on to the
    // digest; a 9-byte file ends with 9 and a 12-byte one stops at 11, and both fail the size
    // check below. The limit also ends the loop for a file that keeps growing.
    while (total < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, piece.size()));
        const auto got = ::read(fd, piece.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return mismatch;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got)) != 1) return mismatch;
        total += static_cast<std::uint64_t>(got);
    }
    if (total != manifest.size) return mismatch;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return mismatch;
    if (to_hex(std::span<const std::uint8_t>(digest, length)) != manifest.sha256) return mismatch;
    return {};
}

}  // namespace kiv::hub
