/*
 * Checks the embedded fixture page from lookup to content policy. Paths are resolved to table
 * entries, and the entries are decompressed and compared with the source files on disk. The script
 * hashes are then worked out again from the decompressed bytes and must match both the stored
 * hashes and the policy text. Altered copies of an entry must fail to decompress.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture_front_end.hpp"

namespace kiv::console {
namespace {

// A failed decompression is recorded as a test failure and gives an empty string, so the caller
// can go on without reading an empty optional.
std::string plain_text(const Asset& asset) {
    const auto plain = decompress_asset(asset);
    EXPECT_TRUE(plain.has_value()) << asset.path;
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// The relative path must start with a slash, as asset paths do, because it is appended directly to
// the folder name.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(KIV_CONSOLE_SOURCE_DIR) + "/tests/fixture_web" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EmbeddedFrontEnd, EveryPathAnswersFromTheTable) {
    const auto& front_end = fixture_front_end();
    const struct {
        std::string path, served;
    } cases[] = {
        {"/assets/App-fixture.js", "/assets/App-fixture.js"},
        {"/assets/index-fixture.js", "/assets/index-fixture.js"},
        {"/assets/style-fixture.css", "/assets/style-fixture.css"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/nope", "/index.html"},
        {"/assets/../index.html", "/index.html"},
        {"/assets/%2e%2e/etc/passwd", "/index.html"},
        {"/../../../../etc/passwd", "/index.html"},
        {"/assets/App-fixture.js?x=1", "/index.html"},
        {"assets/App-fixture.js", "/index.html"},
        {"/ASSETS/App-fixture.js", "/index.html"},
    };
    // Lookup is by exact text: dots, percent signs and queries are not interpreted, and case and
    // the leading slash count. Whatever is not in the table gets the index page, never a null
    // pointer.
    for (const auto& c : cases) {
        const Asset* asset = resolve_asset(front_end, c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        EXPECT_EQ(asset->path, c.served) << c.path;
    }
}

TEST(EmbeddedFrontEnd, StoresEveryFileCompressedAndGivesItBackWhole) {
    const auto& front_end = fixture_front_end();
    ASSERT_EQ(front_end.assets.size(), 4u);
    for (const auto& asset : front_end.assets) {
        EXPECT_EQ(plain_text(asset), source_file(std::string(asset.path))) << asset.path;
        EXPECT_EQ(asset.mime, mime_for(asset.path));
    }
    EXPECT_EQ(front_end.entry_script, "/assets/index-fixture.js");
    EXPECT_EQ(front_end.app_script, "/assets/App-fixture.js");
}

// The whole extension must match: "/x.jsx" is not taken for ".js", and a name without an extension
// gets the general binary type.
TEST(EmbeddedFrontEnd, MimeTypesFitTheFiles) {
    const struct {
        std::string path, mime;
    } cases[] = {
        {"/index.html", "text/html"},          {"/assets/App-B_mUIoAw.js", "text/javascript"},
        {"/assets/index-LQs3XzfO.css", "text/css"}, {"/favicon.svg", "image/svg+xml"},
        {"/assets/inter.woff2", "font/woff2"}, {"/assets/room-CNZpTy4K.webp", "image/webp"},
        {"/notes", "application/octet-stream"}, {"/x.jsx", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for(c.path), c.mime) << c.path;
}

TEST(EmbeddedFrontEnd, PolicyCarriesTheHashesOfThePlainScripts) {
    const auto& front_end = fixture_front_end();
    // Browsers compare a policy hash with the script they run, so the hash must cover the
    // decompressed bytes and not the stored blob.
    const auto hash_of = [&](std::string_view path) {
        const Asset* asset = resolve_asset(front_end, path);
        const auto plain = decompress_asset(*asset);
        return script_hash_source(*plain);
    };
    const std::string entry = hash_of(front_end.entry_script);
    const std::string app = hash_of(front_end.app_script);
    EXPECT_EQ(entry, front_end.entry_hash);
    EXPECT_EQ(app, front_end.app_hash);
    // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters; with the 9 of the
    // prefix and quotes that makes 53.
    EXPECT_EQ(entry.size(), std::string("'sha256-'").size() + 44);
    EXPECT_EQ(content_policy(front_end),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' "
              "data:; connect-src 'self' ws://127.0.0.1:7400 ws://localhost:7400; script-src 'self' " +
                  entry + " " + app);
    // A known digest: SHA-256 of "abc".
    const std::string abc = "abc";
    EXPECT_EQ(script_hash_source({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(EmbeddedFrontEnd, DamagedBlobIsRefused) {
    const auto& asset = fixture_front_end().assets[0];
    // Works on a copy, so the shared table stays intact for other tests.
    Asset damaged = asset;
    damaged.plain_size += 1;  // the plain size no longer matches
    EXPECT_FALSE(decompress_asset(damaged).has_value());
    // Restores the right plain size first, so the next check fails for the shortened compressed
    // data alone.
    damaged = asset;
    damaged.brotli_size /= 2;
    EXPECT_FALSE(decompress_asset(damaged).has_value());
}

}  // namespace
}  // namespace kiv::console
