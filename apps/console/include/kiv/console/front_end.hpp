#pragma once

// The web front end stored inside the program: brotli-compressed files made
// at build time from the web build's output, with the content security policy
// that carries the hashes of its two scripts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::console {

constexpr bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

constexpr std::string_view mime_for(std::string_view path) {
    // Module scripts are refused under any type that is not JavaScript.
    constexpr std::string_view types[][2] = {
        {".html", "text/html"},     {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},       {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
        {".webp", "image/webp"},    {".png", "image/png"},      {".ico", "image/x-icon"},
        {".json", "application/json"}, {".txt", "text/plain"},
    };
    for (const auto& type : types) {
        if (ends_with(path, type[0])) return type[1];
    }
    return "application/octet-stream";
}

struct Asset {
    std::string_view path;   // absolute, "/assets/App-….js"
    std::string_view mime;
    const std::uint8_t* brotli = nullptr;
    std::size_t brotli_size = 0;
    std::size_t plain_size = 0;

    std::span<const std::uint8_t> compressed() const { return {brotli, brotli_size}; }
};

struct FrontEnd {
    std::span<const Asset> assets;
    std::string_view entry_script;  // the script index.html loads
    std::string_view app_script;    // the other one, loaded by the entry
    // Hash sources computed by the build over the plain bytes, entry first.
    std::string_view entry_hash;
    std::string_view app_hash;
};

// The path's own file, else path + ".html", else path + "/index.html", else
// the page itself: every path answers with something from the table.
const Asset* resolve_asset(const FrontEnd& front_end, std::string_view path);

std::optional<std::vector<std::uint8_t>> decompress_asset(const Asset& asset);

// 'sha256-' and the standard base64 (with padding) of the SHA-256 digest.
std::string script_hash_source(std::span<const std::uint8_t> plain);

// The page's policy: the fixed directives, then script-src with 'self' and
// each script hash in order.
std::string content_policy(std::span<const std::string> script_hash_sources);

std::string content_policy(const FrontEnd& front_end);

bool is_html(const Asset& asset);

// The table made from the web build; linked into kiv-console only.
const FrontEnd& product_front_end();

}  // namespace kiv::console
