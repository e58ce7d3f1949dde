/*
 * Looks up embedded front-end files, unpacks them and builds the content security policy that goes
 * with them. Assets are stored Brotli-compressed with their plain size. The policy lists script
 * hashes in the form that script_hash_source produces.
 */
#include <kiv/console/front_end.hpp>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace kiv::console {
namespace {

const Asset* find_exact(const FrontEnd& front_end, std::string_view path) {
    for (const auto& asset : front_end.assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace

const Asset* resolve_asset(const FrontEnd& front_end, std::string_view path) {
    const std::string wanted(path);
    // For "/lab" this tries "/lab", "/lab.html", "/lab/index.html" and then "/index.html", so an
    // unknown path gets the entry page. Null is left for a front end without "/index.html".
    for (const std::string& candidate : {wanted, wanted + ".html", wanted + "/index.html", std::string("/index.html")}) {
        if (const Asset* asset = find_exact(front_end, candidate)) return asset;
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> decompress_asset(const Asset& asset) {
    std::vector<std::uint8_t> plain(asset.plain_size);
    // size goes in as the room in the buffer and comes out as the bytes written. Output that is
    // too long fails in the decoder; output that is too short is caught by the comparison below.
    std::size_t size = plain.size();
    const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size, plain.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) return std::nullopt;
    return plain;
}

std::string script_hash_source(std::span<const std::uint8_t> plain) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(plain.data(), plain.size(), digest.data());
    // A 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters, plus one for the NUL that
    // EVP_EncodeBlock appends but does not count in its result.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
           "'";
}

std::string content_policy(std::span<const std::string> script_hash_sources) {
    std::string policy =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:7400 ws://localhost:7400; script-src 'self'";
    // Sources are appended to the end of the string, so script-src must stay the last directive.
    for (const auto& source : script_hash_sources) policy += " " + source;
    return policy;
}

std::string content_policy(const FrontEnd& front_end) {
    const std::array<std::string, 2> hashes{std::string(front_end.entry_hash), std::string(front_end.app_hash)};
    return content_policy(hashes);
}

bool is_html(const Asset& asset) { return asset.mime == "text/html"; }

}  // namespace kiv::console
