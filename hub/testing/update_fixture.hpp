/*
 * Builds a folder holding a package, a manifest that describes it and a signature over the
 * manifest's exact text. write_signed_update() ties the pieces together: it fills the blanks in
 * ManifestFields, writes the package, renders the manifest and has UpdateKey sign it. The
 * signature covers the manifest alone; the package is bound to it only through the size and
 * SHA-256 written there. Values a caller sets are kept, so a correctly signed manifest can be made
 * to disagree with its package.
 */
#pragma once

// Signed update folders made at test time: Ed25519 keys made now (never a
// committed key), manifests written as text, detached signatures in
// standard base64, and packages of chosen bytes.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/security/base64.hpp"

namespace kiv::hub::testing {

// Owns one key pair and is move-only through key_. Its methods give out the public half and
// signatures, not the private key.
class UpdateKey {
public:
    UpdateKey() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
            ADD_FAILURE() << "could not make an Ed25519 key";
        }
        key_.reset(made);
        // Goes in as the buffer's capacity and comes back as the bytes written; a raw Ed25519
        // public key is 32 bytes.
        std::size_t length = public_.size();
        EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &length);
    }

    // The public key as base64 (HubConfig.update_keys) and as hex (the
    // programs' --trust-update-key).
    std::string public_base64() const { return security::encode_base64(public_); }
    std::string public_hex() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        // High half first, keeping leading zeros: byte 0x0a becomes "0a", so 32 bytes give 64
        // digits.
        for (auto b : public_) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        return hex;
    }

    std::vector<std::uint8_t> sign(std::string_view message) const {
        // An Ed25519 signature is 64 bytes whatever the message length.
        std::vector<std::uint8_t> signature(64);
        std::size_t length = signature.size();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing, and the message goes
        // in with one call because OpenSSL has no piecewise signing for this key type.
        if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            ADD_FAILURE() << "could not sign";
        }
        return signature;
    }
    std::string sign_base64(std::string_view message) const { return security::encode_base64(sign(message)); }

private:
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
    std::array<std::uint8_t, 32> public_{};
};

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// The package's bytes: 'k' repeated, the last byte the size's low byte.
inline std::string package_bytes(std::size_t size) {
    std::string bytes(size, 'k');
    // Makes the content depend on the size beyond its length: 1000 is 0x3e8, so the last byte is
    // 0xe8. An empty package has no last byte to set.
    if (size) bytes.back() = static_cast<char>(size & 0xff);
    return bytes;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode keeps the bytes as given, and trunc replaces an earlier file of the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty file or sha256 and a size of 0 mean "not set" to write_signed_update(), which derives
// them; manifest_text() prints whatever it is given.
struct ManifestFields {
    std::string name = "talvek-kiv-agent";
    std::string version = "1.2";
    std::string arch = "x86_64";
    std::string file;  // empty: "talvek-kiv-agent-{version}-{arch}.pkg.tar.zst"
    std::uint64_t size = 0;
    std::string sha256;
};

// Leaves size and sha256 unset, so write_signed_update() takes them from the package it writes.
inline ManifestFields manifest_fields(std::string version, std::string arch = "x86_64", std::string file = {}) {
    ManifestFields fields;
    fields.version = std::move(version);
    fields.arch = std::move(arch);
    fields.file = std::move(file);
    return fields;
}

// The manifest text as an operator's signer would write it.
inline std::string manifest_text(const ManifestFields& m) {
    // The order of the fields and the final newline are part of what gets signed, so changing
    // either changes the signature.
    return "{\"name\":\"" + m.name + "\",\"version\":\"" + m.version + "\",\"arch\":\"" + m.arch + "\",\"file\":\"" +
           m.file + "\",\"size\":" + std::to_string(m.size) + ",\"sha256\":\"" + m.sha256 + "\"}\n";
}

// Writes "{stem}.manifest.json", its ".sig" signed by the key and the package
// of `size` bytes that it describes. The manifest text is returned.
inline std::string write_signed_update(const std::filesystem::path& folder, const std::string& stem,
                                       const UpdateKey& key, ManifestFields fields, std::size_t size = 1000) {
    // Settled first because the name is used both for the package on disk and in the manifest.
    // Version 1.2 on x86_64 gives talvek-kiv-agent-1.2-x86_64.pkg.tar.zst; the prefix is fixed and
    // does not follow fields.name.
    if (fields.file.empty()) fields.file = "talvek-kiv-agent-" + fields.version + "-" + fields.arch + ".pkg.tar.zst";
    const auto bytes = package_bytes(size);
    write_file(folder / fields.file, bytes);
    // A nonzero size from the caller stays, so a test can declare 999 for a package of 1000 bytes.
    if (fields.size == 0) fields.size = size;
    if (fields.sha256.empty()) fields.sha256 = sha256_hex(bytes);
    const auto text = manifest_text(fields);
    write_file(folder / (stem + ".manifest.json"), text);
    // Signs the same string that was written as the manifest; the newline added here follows the
    // base64 and is not signed.
    write_file(folder / (stem + ".manifest.json.sig"), key.sign_base64(text) + "\n");
    return text;
}

}  // namespace kiv::hub::testing
