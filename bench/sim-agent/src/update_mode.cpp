/*
 * Handles the agent's side of an update: reading its options, checking the signed command and
 * receiving the package. check_update_command must succeed first, because receive_update measures
 * the stream against the size and checksum of the manifest it returns. The package is hashed as it
 * arrives and its bytes are not kept.
 */
#include "kiv/sim_agent/update_mode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <openssl/evp.h>

#include <memory>

#include "kiv/protocol/json.hpp"
#include "kiv/security/base64.hpp"
#include "kiv/security/ed25519.hpp"
#include "kiv/sim_agent/options.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A package frame is at most 262,144 bytes; a little room above that.
constexpr std::size_t max_update_frame_bytes = 1024 * 1024;

// True for empty text, so the caller checks the length as well.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes exactly 64 digits in either case and returns 32 bytes. The pair "af" becomes 10 * 16 + 15
// = 175.
std::optional<std::vector<std::uint8_t>> update_key_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return key;
}

// Any name other than the two compared here turns install_updates on, so callers must pass only
// update options.
kiv::Status apply_update_option(std::string_view name, std::string_view value, SimOptions& options) {
    if (name == "--agent-version") {
        if (value.empty() || value.size() > 128)
            return kiv::fail("--agent-version must be 1 to 128 characters");
        // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, don't turn negative
        // and get refused as control characters.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f) return kiv::fail("--agent-version must not hold control characters");
        options.agent_version = std::string(value);
        return kiv::ok();
    }
    if (name == "--trust-update-key") {
        auto key = update_key_from_hex(value);
        if (!key) return kiv::fail("--trust-update-key takes 64 hex digits");
        // Repeating the option adds another key, and a signature from any one of them is accepted.
        options.update_keys.push_back(std::move(*key));
        return kiv::ok();
    }
    options.install_updates = true;
    return kiv::ok();
}

tl::expected<protocol::Manifest, std::string> check_update_command(
    std::span<const std::vector<std::uint8_t>> trusted_keys, const protocol::Action::Update& update) {
    // The signature comes first: an unsigned manifest is never read.
    const auto signature = security::decode_base64(security::trim_ascii_space(update.signature));
    // The signature covers the manifest text byte for byte as received, so it has to be verified
    // before parsing, not over a rewritten form.
    const std::span message(reinterpret_cast<const std::uint8_t*>(update.manifest.data()), update.manifest.size());
    bool trusted = false;
    if (signature) {
        // One matching key is enough. With no keys, or a signature that isn't base64, trusted
        // stays false and the command is refused.
        for (const auto& key : trusted_keys) {
            if (security::verify_ed25519(key, message, *signature)) {
                trusted = true;
                break;
            }
        }
    }
    if (!trusted) return tl::unexpected(std::string(update_not_trusted_text));
    auto manifest = protocol::read_json<protocol::Manifest>(update.manifest);
    if (!manifest) return tl::unexpected("update manifest is not valid: " + manifest.error().full_text());
    // receive_update compares against lower-case hex text, so a checksum in capitals or of another
    // length could never match and is refused before the download.
    if (manifest->sha256.size() != 64 || !is_lower_hex(manifest->sha256))
        return tl::unexpected(std::string("update manifest is not valid: checksum"));
    return std::move(*manifest);
}

// Reads binary frames until the peer closes. Each failure is put in download.error, alongside the
// frames and bytes counted so far.
asio::awaitable<UpdateDownload> receive_update(HubSocket& socket, const protocol::Manifest& manifest) {
    UpdateDownload download;
    socket.read_message_max(max_update_frame_bytes);
    // The deleter frees the hash context on every co_return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        download.error = "could not start SHA-256";
        co_return download;
    }
    for (;;) {
        // A new buffer per message, so each piece hashed holds that frame's bytes only.
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        // A close is the normal end of the stream. Whether the package was complete is decided by
        // the size check after the loop.
        if (error == websocket::error::closed) break;
        if (error) {
            download.error = "download ended early: " + error.message();
            co_return download;
        }
        if (socket.got_text()) {
            download.error = "a text frame in the package stream";
            co_return download;
        }
        ++download.frames;
        download.bytes += size;
        // Checked before hashing, so an overlong stream stops at once: with size 1000 and two
        // frames of 600, the second makes 1200 and ends it.
        if (download.bytes > manifest.size) {
            download.error = "more bytes than the manifest's size";
            co_return download;
        }
        const auto piece = buffer.data();
        EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
    }
    if (download.bytes != manifest.size) {
        download.error = "fewer bytes than the manifest's size";
        co_return download;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first, so the 32-byte digest becomes 64 characters:
    // 0x4f is written "4f".
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    if (text != manifest.sha256) download.error = "the package's SHA-256 differs from the manifest's";
    co_return download;
}

}  // namespace kiv::sim_agent
