/*
 * Checks the path of a signed update from single texts to the offer a hub holds: version parsing
 * and comparison, the manifest's signature and contents, the scan of a folder, and the hub's
 * storing of what a scan found. The signature is judged before the contents, and the package file
 * last, so the expected error tells which step refused. The scan tests write real files into a
 * temporary folder and read the refusals from the captured log. Keys are made anew for each test,
 * so signatures differ from run to run. Some tests need Linux's /proc, the openssl program, or
 * Python with its cryptography package.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <compare>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/update_status.hpp"
#include "kiv/hub/agents/update_manifest.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/agents/versions.hpp"
#include "test_support.hpp"
#include "update_fixture.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
using testing::ManifestFields;
using testing::UpdateKey;

// Turns an ordering into a word, so that a failed comparison prints something readable.
const char* order_text(std::strong_ordering order) {
    if (order == std::strong_ordering::less) return "less";
    if (order == std::strong_ordering::greater) return "greater";
    return "equal";
}

// The expected fields are the epoch before the colon, the numbers, and the release after the dash.
TEST(UpdateVersions, ParsedPieces) {
    struct Case {
        std::string text;
        ParsedVersion parsed;
    };
    // A number piece counts by its leading digits, so "r1" gives 0, and so does an empty piece:
    // "1..2_" becomes 1, 0, 2, 0. The release is stricter: "3.el9" gives 3 but "3a" gives 0. In
    // "1.2-3-4" the numbers end at the first dash and the release follows the last.
    // 18446744073709551615 is the largest 64-bit value; a larger number becomes 0 instead of
    // wrapping or failing.
    const std::vector<Case> cases = {
        {"1.2.10", {0, {1, 2, 10}, 0}},
        {"2:0.1", {2, {0, 1}, 0}},
        {"1.0-2", {0, {1, 0}, 2}},
        {"1.2-3-4", {0, {1, 2}, 4}},
        {"1.0+2", {0, {1, 0, 2}, 0}},
        {"r1.5", {0, {0, 5}, 0}},
        {"1.0-3.el9", {0, {1, 0}, 3}},
        {"1.0-3a", {0, {1, 0}, 0}},
        {"x:1.1", {0, {1, 1}, 0}},
        {"1..2_", {0, {1, 0, 2, 0}, 0}},
        {"", {0, {0}, 0}},
        {"99999999999999999999.1", {0, {0, 1}, 0}},
        {"18446744073709551615.1", {0, {18446744073709551615ull, 1}, 0}},
        {"1.0-99999999999999999999", {0, {1, 0}, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
    }
    // Dot, underscore and plus all separate numbers, and "4x" still gives 4 because the digits
    // come first.
    EXPECT_EQ(version_numbers("1_2+3.4x"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// The epoch decides first, then the numbers from left to right, then the release.
TEST(UpdateVersions, Comparisons) {
    struct Case {
        std::string a, b;
        std::strong_ordering order;
    };
    // Numbers compare by value, so 1.4 is below 1.10 although its text sorts after it. Missing
    // parts count as zero, which makes 1.2 equal to 1.2.0 and 1.0 equal to 1.0-0. Unreadable or
    // overflowing parts are zero as well, so 1.0-3a equals 1.0.
    const std::vector<Case> cases = {
        {"1.2.10", "1.2.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"1.4", "1.10", std::strong_ordering::less},
        {"2:0.1", "1:9.9", std::strong_ordering::greater},
        {"1.0-2", "1.0-1", std::strong_ordering::greater},
        {"1.0", "1.0-0", std::strong_ordering::equal},
        {"1.0-3a", "1.0", std::strong_ordering::equal},
        {"99999999999999999999", "0", std::strong_ordering::equal},
        {"1:0.1", "9.9", std::strong_ordering::greater},
        {"0.1.0-sim", "1.2", std::strong_ordering::less},
        {"1.2", "1.0", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_text(compare_versions(c.a, c.b)), order_text(c.order)) << c.a << " vs " << c.b;
        // Swapped, the answer turns round.
        EXPECT_EQ(order_text(compare_versions(c.b, c.a)), order_text(0 <=> c.order))
            << c.b << " vs " << c.a;
    }
}

// A package text has 1 to 128 characters, each an ASCII letter, a digit or one of dot, dash, plus
// and underscore, and does not begin with a dot. A digest is exactly 64 lower-case hexadecimal
// digits.
TEST(UpdateManifestChecks, PackageTextsAndDigests) {
    struct Case {
        std::string text;
        bool package, digest;
    };
    const std::string digest(64, 'a');
    // The lengths 128 and 129, and 63, 64 and 65, stand on both sides of the limits. The refused
    // "1:0" is why a manifest's version cannot carry an epoch, although parse_version reads one.
    const std::vector<Case> cases = {
        {"1.2", true, false},
        {"x86_64", true, false},
        {"a-b+c_d.e", true, false},
        {".pkg.tar.zst", false, false},
        {"", false, false},
        {std::string(128, 'a'), true, false},
        {std::string(129, 'a'), false, false},
        {"x86 64", false, false},
        {"a/b", false, false},
        {"1:0", false, false},
        {"\xc3\xa9", false, false},
        {digest, true, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true, true},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", true, false},
        {std::string(63, 'a'), true, false},
        {std::string(65, 'a'), true, false},
        {std::string(63, 'a') + "g", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_package_text(c.text), c.package) << c.text;
        EXPECT_EQ(is_hex_digest(c.text), c.digest) << c.text;
    }
}

// Adds the braces last, so a case can append members to a shared body with a leading comma.
std::string manifest_json(const std::string& body) { return "{" + body + "}"; }

// Every manifest in the first two groups is signed with a trusted key, so a refusal there comes
// from the contents. verify_manifest is given no folder, so the named package need not exist.
TEST(UpdateManifestChecks, VerifyManifestDetails) {
    const UpdateKey key;
    const UpdateKey other;
    const std::string digest = testing::sha256_hex("x");
    // Kept without its braces so that the cases below can add an unknown or a repeated member to
    // it.
    const std::string good = R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                             R"("file":"a.pkg.tar.zst","size":5,"sha256":")" + digest + "\"";
    struct Case {
        std::string name;
        std::string manifest;
        std::string error;  // empty: accepted
    };
    // Each refused case changes one member of the good manifest, so the error text names the check
    // that caught it. The size 536870913 is one byte above 512 MiB, the largest size accepted. For
    // the upper-case digest the first two digits are overwritten with "AB", because the hash might
    // otherwise contain no letter to raise.
    const std::vector<Case> cases = {
        {"good", manifest_json(good), ""},
        {"unknown members are ignored", manifest_json(good + R"(,"notes":[1,2])"), ""},
        {"another package",
         manifest_json(R"("name":"talvek-kiv-console","version":"1.2","arch":"x86_64","file":"a.pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: not the talvek-kiv-agent package"},
        {".pkg.tar.gz",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"a.pkg.tar.gz",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: file name"},
        {"bare suffix",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":".pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: file name"},
        {"a path",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"../a.pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: file name"},
        {"arch with a space",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86 64","file":"a.pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: version or architecture"},
        {"version with a colon",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1:1.2","arch":"x86_64","file":"a.pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: version or architecture"},
        {"size 0",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"a.pkg.tar.zst",)"
                       R"("size":0,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: size"},
        {"size 536870913",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"a.pkg.tar.zst",)"
                       R"("size":536870913,"sha256":")" + digest + "\""),
         "the update's manifest is not valid: size"},
        {"upper-case digest",
         manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"a.pkg.tar.zst",)"
                       R"("size":5,"sha256":")" + testing::sha256_hex("y").replace(0, 2, "AB") + "\""),
         "the update's manifest is not valid: checksum"},
    };
    // The signing key stands second, so a check that stopped at the first key would refuse every
    // case.
    const std::vector<std::string> keys{other.public_base64(), key.public_base64()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_manifest(c.manifest, key.sign_base64(c.manifest), keys);
        if (c.error.empty()) {
            ASSERT_TRUE(verified.has_value()) << verified.error().text();
            EXPECT_EQ(verified->version, "1.2");
            EXPECT_EQ(verified->size, 5u);
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error().text(), c.error);
        }
    }

    // The JSON reader's own failures carry its words after the prefix.
    for (const std::string& bad : {manifest_json(good + R"(,"size":5)"), manifest_json(good) + " x",
                                  manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                                                R"("file":"a.pkg.tar.zst","size":1.0,"sha256":")" + digest + "\""),
                                  manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                                                R"("file":"a.pkg.tar.zst","size":-1,"sha256":")" + digest + "\""),
                                  manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                                                R"("file":"a.pkg.tar.zst","size":"5","sha256":")" + digest + "\""),
                                  manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                                                R"("file":"a.pkg.tar.zst","size":5)")}) {
        // The texts have a repeated member, something after the object, a size that is a fraction,
        // negative or a string, and no checksum. All are signed correctly, so the signature check
        // lets them through to the reader.
        auto verified = verify_manifest(bad, key.sign_base64(bad), keys);
        ASSERT_FALSE(verified.has_value()) << bad;
        EXPECT_EQ(verified.error().kind, UpdateError::Kind::invalid) << bad;
        EXPECT_TRUE(verified.error().text().starts_with("the update's manifest is not valid: ")) << bad;
        // The reader's wording is not pinned down; the check only asks that some words follow the
        // prefix.
        EXPECT_GT(verified.error().detail.size(), 3u) << bad;
    }

    // The signature comes first: text that is not even JSON, signed by no
    // trusted key, is "not signed", never a reader error.
    const UpdateKey stranger;
    // The first text is a good manifest and the second is not JSON, yet both give the same error,
    // because the contents are not looked at until a key has matched.
    for (const std::string& text : {manifest_json(good), std::string("not json at all")}) {
        auto verified = verify_manifest(text, stranger.sign_base64(text), keys);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().text(), "the update is not signed by a TALVEK release key");
    }
}

// Works on one good manifest and changes only the signature text or the key list. White space
// around either is trimmed, while white space inside a signature is refused.
TEST(UpdateManifestChecks, SignatureTextsAndKeys) {
    const UpdateKey key;
    const std::string text = manifest_json(R"("name":"talvek-kiv-agent","version":"1.2","arch":"x86_64",)"
                                           R"("file":"a.pkg.tar.zst","size":5,"sha256":")" +
                                           testing::sha256_hex("x") + "\"");
    const auto signature = key.sign(text);
    const auto good = security::encode_base64(signature);
    // Base64 writes 3 bytes as 4 characters: 63 bytes take 84, and the last byte takes two more
    // and "==", which makes 88. The positions used below depend on this length.
    ASSERT_EQ(good.size(), 88u);
    auto changed = good;
    // Puts another letter of the alphabet in place, so the text still decodes to 64 bytes and only
    // the signature's value is wrong.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    auto url_safe = good;
    // A signature may hold neither plus nor slash. Then url_safe is the same as the good text and
    // would rightly be accepted, so its check further down runs only if something was replaced.
    bool has_url_char = false;
    for (auto& c : url_safe) {
        if (c == '+') c = '-', has_url_char = true;
        if (c == '/') c = '_', has_url_char = true;
    }
    auto short_sig = signature;
    short_sig.pop_back();
    auto long_sig = signature;
    long_sig.push_back(0);
    // "==" ends an 88-character text of 64 bytes; its last data character
    // carries 4 pad bits.
    auto pad_bits = good;
    // Characters 86 and 87 are the equal signs, so 85 is the last one with data. With its 4 pad
    // bits at zero it can only be A, Q, g or w, and the next letter, B, R, h or x, sets the lowest
    // pad bit. The 64 decoded bytes would stay the same, so this case shows that the text itself
    // must be canonical.
    pad_bits[85] = pad_bits[85] == 'A' ? 'B' : static_cast<char>(pad_bits[85] + 1);

    struct Case {
        std::string name;
        std::string signature;
        std::vector<std::string> keys;
        bool accepted;
    };
    const auto trusted = key.public_base64();
    // A key that does not decode, or that has 31 bytes where Ed25519 has 32, is passed over
    // without ending the search, and the good key after it still counts. An empty key list accepts
    // nothing.
    const std::vector<Case> cases = {
        {"plain", good, {trusted}, true},
        {"trailing newline", good + "\n", {trusted}, true},
        {"white space around", " \t\r\n" + good + "\r\n ", {trusted}, true},
        {"a changed character", changed, {trusted}, false},
        {"wrapped over two lines", good.substr(0, 64) + "\n" + good.substr(64), {trusted}, false},
        {"inner space", good.substr(0, 40) + " " + good.substr(40), {trusted}, false},
        {"non-zero pad bits", pad_bits, {trusted}, false},
        {"63 bytes", security::encode_base64(short_sig), {trusted}, false},
        {"65 bytes", security::encode_base64(long_sig), {trusted}, false},
        {"empty", "", {trusted}, false},
        {"no keys", good, {}, false},
        {"undecodable and short keys are skipped",
         good,
         {"not base64!", security::encode_base64(std::vector<std::uint8_t>(31, 1)), " " + trusted + "\n"},
         true},
        {"another key only", good, {UpdateKey().public_base64()}, false},
    };
    for (const auto& c : cases) {
        auto verified = verify_manifest(text, c.signature, c.keys);
        EXPECT_EQ(verified.has_value(), c.accepted) << c.name;
        if (!verified) {
            // Every refusal here is of one kind, whether the signature is malformed, has the wrong
            // length, or is well formed but from another key.
            EXPECT_EQ(verified.error().kind, UpdateError::Kind::not_signed) << c.name;
        }
    }
    if (has_url_char) {
        EXPECT_FALSE(verify_manifest(text, url_safe, std::vector<std::string>{trusted}).has_value());
    }
    // The URL-safe alphabet on its own, whatever this signature held.
    EXPECT_FALSE(security::decode_base64(std::string(86, '-') + "==").has_value());
}

// Lines the scan wrote at warn level for target kiv_hub::updates.
std::vector<std::string> warnings(const std::string& log) {
    // Keeps the lines in the order they were logged. Both words must be on one line, so warnings
    // from other parts of the program are not counted.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("WARN") != std::string::npos && line.find("kiv_hub::updates") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The text is compared only as the start of the reason, so a caller may leave off an ending it
// does not want to fix. Reason and file name must stand on the same line, which ties each warning
// to its own manifest.
bool has_warning(const std::vector<std::string>& lines, const std::string& text, const std::string& file) {
    for (const auto& line : lines) {
        if (line.find("update not offered: " + text) != std::string::npos &&
            line.find("file=" + file) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives each test its own folder and two fresh keys. The position of a key in the list matters to
// the scan: the first is treated as the built-in one and sets the talvek flag.
class UpdateScan : public ::testing::Test {
protected:
    // The info level lets both the warnings and the info lines through.
    void SetUp() override { log::init_logging(log::parse_filter("info")); }

    // Scans with both keys while standard output is captured, since the log goes there. If lines
    // is given, it receives this scan's warnings only, because each call makes its own capture.
    std::shared_ptr<const SignedUpdate> scan(std::vector<std::string>* lines = nullptr) {
        testing::CapturedStdout captured;
        auto found = scan_updates_folder(folder(), {builtin.public_base64(), configured.public_base64()});
        if (lines) *lines = warnings(captured.text());
        return found;
    }
    const fs::path& folder() const { return dir.path(); }

    testing::TempDir dir;
    UpdateKey builtin;
    UpdateKey configured;
};

// The folder grows from two updates to three, and each scan has to choose again by version and not
// by file name or key.
TEST_F(UpdateScan, NewestAcceptableWinsAndTalvekMeansTheBuiltInKey) {
    testing::write_signed_update(folder(), "a", configured, testing::manifest_fields("1.4"));
    // The helper returns the manifest text it wrote, which is compared byte for byte with the one
    // the scan keeps.
    const auto newest =
        testing::write_signed_update(folder(), "b", configured, testing::manifest_fields("1.10"), 2000);
    auto found = scan();
    ASSERT_TRUE(found);
    // As text "1.10" sorts before "1.4", so this also shows that the scan compares numbers.
    EXPECT_EQ(found->version, "1.10");
    EXPECT_EQ(found->size, 2000u);
    EXPECT_EQ(found->manifest, newest);
    EXPECT_EQ(found->signature, configured.sign_base64(newest));  // trimmed of its line feed
    EXPECT_EQ(found->package, folder() / "talvek-kiv-agent-1.10-x86_64.pkg.tar.zst");
    EXPECT_EQ(found->sha256, testing::sha256_hex(testing::package_bytes(2000)));
    EXPECT_FALSE(found->talvek);

    // This one wins because 1.11 is the highest version; the flag turns true because its key is
    // the first in the list.
    testing::write_signed_update(folder(), "c", builtin, testing::manifest_fields("1.11"));
    found = scan();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.11");
    EXPECT_TRUE(found->talvek);

    // Removing the only acceptable packages leaves no offer.
    for (const auto& entry : fs::directory_iterator(folder())) {
        // extension() gives only the last part of "name.pkg.tar.zst". The manifests and signatures
        // therefore stay, and each of the three now warns about its missing package.
        if (entry.path().extension() == ".zst") fs::remove(entry.path());
    }
    std::vector<std::string> lines;
    EXPECT_FALSE(scan(&lines));
    EXPECT_EQ(lines.size(), 3u);
}

// By name the order is a-old, b-x86, c-x86, m-arm, and the files are written in another order on
// purpose. b-x86 replaces the older a-old. c-x86 has an equal version and the same architecture,
// so it is passed over without a word. m-arm is equal too, since 1.2.0 is 1.2, but for another
// architecture, and that gets the warning.
TEST_F(UpdateScan, EqualVersionsKeepTheFirstNameAndWarnAboutOtherArchitectures) {
    testing::write_signed_update(folder(), "m-arm", configured, testing::manifest_fields("1.2.0", "aarch64"));
    testing::write_signed_update(folder(), "b-x86", configured, testing::manifest_fields("1.2", "x86_64"));
    testing::write_signed_update(folder(), "c-x86", configured,
                                 testing::manifest_fields("1.2", "x86_64", "second-1.2.pkg.tar.zst"), 1200);
    testing::write_signed_update(folder(), "a-old", configured, testing::manifest_fields("1.1", "riscv64"));
    // The second round shows that a repeated scan makes the same choice and gives the same warning
    // again.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> lines;
        auto found = scan(&lines);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->arch, "x86_64");
        // The two packages differ in size, 1000 and 1200 bytes, which tells the manifests apart
        // although their versions are equal.
        EXPECT_EQ(found->size, 1000u) << "b-x86 comes before c-x86 by name";
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(has_warning(lines, "another architecture of this version is already on offer",
                                "m-arm.manifest.json"));
    }
}

// The well-formed bad updates have versions from 2.0 to 2.8 and the single good one has 1.0. If
// any of them slipped through, it would win and the version check at the end would fail.
TEST_F(UpdateScan, EveryBadFileGetsItsWarningAndIsSkipped) {
    struct Bad {
        std::string stem;
        std::string warning;
    };
    std::vector<Bad> bad;
    // Writes a manifest with its signature and notes the warning it should cause, so the file and
    // the expectation cannot drift apart.
    auto add_text = [&](const std::string& stem, const std::string& manifest, const std::string& signature,
                        const std::string& warning) {
        testing::write_file(folder() / (stem + ".manifest.json"), manifest);
        testing::write_file(folder() / (stem + ".manifest.json.sig"), signature);
        bad.push_back({stem, warning});
    };
    const std::string not_signed = "the update is not signed by a TALVEK release key";
    const std::string unreadable = "manifest or signature unreadable";
    const std::string package_text = "package missing or not the signed one";
    // The package named here is not written to the folder. A manifest built from it that is
    // expected to fail for its signature, its reading or its contents must therefore be refused
    // before the package is looked for.
    const auto fields = [](std::string version) {
        ManifestFields m;
        m.version = std::move(version);
        m.file = "p-" + m.version + ".pkg.tar.zst";
        m.size = 10;
        m.sha256 = testing::sha256_hex(testing::package_bytes(10));
        return m;
    };
    {
        const auto text = testing::manifest_text(fields("2.0"));
        const auto sig = configured.sign_base64(text);
        add_text("wrapped", text, sig.substr(0, 60) + "\n" + sig.substr(60) + "\n", not_signed);
        add_text("inner-space", text, sig.substr(0, 30) + " " + sig.substr(30), not_signed);
        std::string url = sig;
        for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
        // If this signature held neither plus nor slash, the replacement changed nothing, so the
        // first two characters are overwritten to make sure the other alphabet appears.
        add_text("url-safe", text, url.find_first_of("-_") != std::string::npos ? url : "-_" + url.substr(2),
                 not_signed);
        // The signature goes from 64 bytes to 63, and the two bytes added afterwards make it 65.
        auto bytes = configured.sign(text);
        bytes.pop_back();
        add_text("sig-63", text, security::encode_base64(bytes), not_signed);
        bytes.push_back(1);
        bytes.push_back(2);
        add_text("sig-65", text, security::encode_base64(bytes), not_signed);
        add_text("stranger", text, UpdateKey().sign_base64(text), not_signed);
        // Not JSON and signed by an unknown key: the warning must be about the signature, as the
        // text is not to be parsed before that.
        add_text("not-json-unsigned", "{{{", UpdateKey().sign_base64("{{{"), not_signed);
    }
    {
        const std::string latin1 = "{\"name\":\"talvek-kiv-agent\",\"version\":\"1\xe9\"}";
        // The single byte E9 is not valid UTF-8. The text is signed by a trusted key, so it is
        // refused as unreadable and not for its signature.
        add_text("latin1", latin1, configured.sign_base64(latin1), unreadable);
        const auto text = testing::manifest_text(fields("2.1"));
        // The spaces alone would be trimmed and the signature would be good; the file is refused
        // for its length, 88 bytes more than 1 MiB.
        add_text("huge-sig", text, configured.sign_base64(text) + std::string(1024 * 1024, ' '), unreadable);
    }
    {
        // Signs the text properly so that only its contents are at fault. An empty detail matches
        // any reason after the prefix, for the cases where the words come from the JSON reader.
        const auto make_invalid = [&](const std::string& stem, const std::string& text, const std::string& detail) {
            add_text(stem, text, configured.sign_base64(text), "the update's manifest is not valid: " + detail);
        };
        const auto base = testing::manifest_text(fields("2.2"));
        make_invalid("twice", base.substr(0, base.size() - 2) + ",\"size\":10}", "");
        make_invalid("trailing", base + "{}", "");
        auto with_size = [&](const std::string& size) {
            auto text = base;
            // Nine is the length of "size":10 with its quotes. If the helper wrote the member
            // differently, find would give npos and replace would throw, so the case cannot pass
            // on an unchanged text.
            text.replace(text.find("\"size\":10"), 9, "\"size\":" + size);
            return text;
        };
        make_invalid("size-float", with_size("1.0"), "");
        make_invalid("size-negative", with_size("-1"), "");
        make_invalid("size-text", with_size("\"5\""), "");
        auto gz = fields("2.3");
        gz.file = "p.pkg.tar.gz";
        make_invalid("gz", testing::manifest_text(gz), "file name");
    }
    {
        // The package one byte longer than signed, missing, or a folder.
        auto longer = fields("2.4");
        longer.file = "longer.pkg.tar.zst";
        // The first 10 bytes are the signed ones and an eleventh follows. Hashing only the signed
        // length would match, so the scan also has to notice that the file goes on.
        testing::write_file(folder() / longer.file, testing::package_bytes(10) + "x");
        auto text = testing::manifest_text(longer);
        add_text("longer", text, configured.sign_base64(text), package_text);
        auto missing = fields("2.5");
        missing.file = "missing.pkg.tar.zst";
        text = testing::manifest_text(missing);
        add_text("missing", text, configured.sign_base64(text), package_text);
        auto folder_package = fields("2.6");
        folder_package.file = "folder.pkg.tar.zst";
        fs::create_directory(folder() / folder_package.file);
        text = testing::manifest_text(folder_package);
        add_text("folder-package", text, configured.sign_base64(text), package_text);
        auto fifo_package = fields("2.7");
        fifo_package.file = "fifo.pkg.tar.zst";
        // Opening a FIFO for reading normally waits for a writer, and there is none here. A scan
        // that did not guard against this would hang instead of failing.
        ASSERT_EQ(::mkfifo((folder() / fifo_package.file).c_str(), 0600), 0);
        text = testing::manifest_text(fifo_package);
        add_text("fifo-package", text, configured.sign_base64(text), package_text);
    }
    // A FIFO, a folder and a dangling symlink under a manifest's name, and a
    // FIFO under a signature's name: unreadable, and the scan does not wait.
    ASSERT_EQ(::mkfifo((folder() / "fifo.manifest.json").c_str(), 0600), 0);
    // The signature file exists, so the manifest's own name is what cannot be read.
    testing::write_file(folder() / "fifo.manifest.json.sig", "x");
    bad.push_back({"fifo", unreadable});
    fs::create_directory(folder() / "dir.manifest.json");
    bad.push_back({"dir", unreadable});
    // The link's target does not exist, so the name is listed in the folder but cannot be opened.
    fs::create_symlink(folder() / "nowhere", folder() / "dangling.manifest.json");
    bad.push_back({"dangling", unreadable});
    {
        const auto text = testing::manifest_text(fields("2.8"));
        testing::write_file(folder() / "fifo-sig.manifest.json", text);
        ASSERT_EQ(::mkfifo((folder() / "fifo-sig.manifest.json.sig").c_str(), 0600), 0);
        bad.push_back({"fifo-sig", unreadable});
        // A good manifest with no signature file beside it gives the same warning as an unreadable
        // one.
        testing::write_file(folder() / "no-sig.manifest.json", text);
        bad.push_back({"no-sig", unreadable});
    }

    // One acceptable old update among them all, with a signature file
    // ending in a line feed, and names that are not manifests.
    testing::write_signed_update(folder(), "good", configured, testing::manifest_fields("1.0"));
    testing::write_file(folder() / "notes.txt", "x");
    testing::write_file(folder() / "x.manifest.json.bak", "x");
    // This name ends like a manifest but is not valid UTF-8. It is not put in the list of bad
    // files, so the count below requires that it is passed over without a warning.
    testing::write_file(folder() / (std::string("\xff\xfe") + ".manifest.json"), "x");

    std::vector<std::string> lines;
    auto found = scan(&lines);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.0");
    for (const auto& b : bad) {
        EXPECT_TRUE(has_warning(lines, b.warning, b.stem + ".manifest.json"))
            << b.stem << " should warn \"" << b.warning << "\"\n"
            << ::testing::PrintToString(lines);
    }
    // Together with the loop this means one warning for each bad file and none for the good
    // update, the other names or the undecodable one.
    EXPECT_EQ(lines.size(), bad.size()) << ::testing::PrintToString(lines);
}

TEST_F(UpdateScan, TheBareSuffixNameCountsAndBadTrustedKeysAreSkipped) {
    // An empty stem gives a file called just ".manifest.json", which still has the suffix the scan
    // looks for.
    testing::write_signed_update(folder(), "", configured, testing::manifest_fields("3.0"));
    ASSERT_TRUE(fs::exists(folder() / ".manifest.json"));
    testing::CapturedStdout captured;
    // None of the first three keys can be used; "QR==" looks like base64, but its last letter has
    // a pad bit set.
    auto found = scan_updates_folder(folder(), {"", "QR==", "not base64", configured.public_base64()});
    captured.restore();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "3.0");
    // The good key is the first usable one but stands fourth. Skipping the others does not move it
    // into the built-in key's place.
    EXPECT_FALSE(found->talvek);
}

// /proc/self/io's rchar: bytes this process read through read() and the like.
std::uint64_t bytes_read_so_far() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file is a list of names, each followed by a number, so a name and its value are read
    // together. The result is 0 if the file cannot be opened or the name is not there.
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Reads the highest resident memory of this process. Six characters are the label itself; stoull
// then skips the blanks and stops before the unit, which is KiB.
std::uint64_t peak_memory_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0;
}

// The package begins with exactly the 4096 signed bytes and then goes on for 64 MiB. The scan can
// refuse it after one extra byte, and the count of bytes read shows whether it did.
TEST_F(UpdateScan, ALongerPackageIsNotReadPastOneByteMore) {
    ManifestFields fields;
    fields.version = "1.0";
    fields.file = "big.pkg.tar.zst";
    fields.size = 4096;
    fields.sha256 = testing::sha256_hex(testing::package_bytes(4096));
    const auto text = testing::manifest_text(fields);
    testing::write_file(folder() / "big.manifest.json", text);
    testing::write_file(folder() / "big.manifest.json.sig", configured.sign_base64(text));
    {
        // The inner block closes the stream, so the bytes are in the file before it is made
        // longer.
        std::ofstream out(folder() / fields.file, std::ios::binary);
        out << testing::package_bytes(4096);
    }
    // 64 MiB more after the signed bytes, as a hole.
    fs::resize_file(folder() / fields.file, 4096 + 64 * 1024 * 1024);
    std::vector<std::string> lines;
    testing::CapturedStdout captured;
    // The counter covers the whole process, so it is read right before and right after the scan,
    // and the captured log is looked at only afterwards.
    const auto before = bytes_read_so_far();
    auto found = scan_updates_folder(folder(), {configured.public_base64()});
    const auto read = bytes_read_so_far() - before;
    lines = warnings(captured.text());
    captured.restore();
    EXPECT_FALSE(found);
    EXPECT_TRUE(has_warning(lines, "package missing or not the signed one", "big.manifest.json"));
    // The scan needs about 4097 bytes of the package, plus the manifest, the signature and the
    // counter's own file. The limit leaves ample room for those and is still a thousandth of the
    // 64 MiB.
    EXPECT_LT(read, 64u * 1024) << "read " << read << " bytes";
}

TEST_F(UpdateScan, AHalfGigabytePackageIsHashedInPieces) {
    // Exactly 512 MiB, the largest size a manifest may give; one byte more is refused in
    // VerifyManifestDetails.
    constexpr std::uint64_t size = 536'870'912;
    const auto path = folder() / "huge.pkg.tar.zst";
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, size);  // sparse: all zero bytes
    // The SHA-256 of 512 MiB of zero bytes, from the openssl program.
    const auto digest = testing::run_command("head -c " + std::to_string(size) +
                                             " /dev/zero | openssl dgst -sha256 -r | cut -c1-64");
    ASSERT_EQ(digest.status, 0);
    ManifestFields fields;
    fields.version = "9.0";
    fields.file = path.filename().string();
    fields.size = size;
    // Cuts the line feed off the program's output, since a digest must have exactly 64 characters.
    fields.sha256 = digest.out.substr(0, 64);
    const auto text = testing::manifest_text(fields);
    testing::write_file(folder() / "huge.manifest.json", text);
    testing::write_file(folder() / "huge.manifest.json.sig", configured.sign_base64(text));

    // Start the peak from now: "5" resets VmHWM to the current size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto peak_before = peak_memory_kib();
    auto found = scan_updates_folder(folder(), {configured.public_base64()});
    const auto peak_after = peak_memory_kib();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, size);
    // Holding the package in memory as a whole would raise the peak by about 524288 KiB. The limit
    // of 8192 allows a buffer and some noise.
    EXPECT_LT(peak_after - peak_before, 8u * 1024) << "peak grew by " << peak_after - peak_before << " KiB";
}

// The same manifest text accepted whichever independent signer made it, and
// the hub's signature verifies under the openssl program.
TEST_F(UpdateScan, IndependentSignersBothWays) {
    ManifestFields fields;
    fields.version = "4.0";
    fields.file = "cross.pkg.tar.zst";
    fields.size = 300;
    fields.sha256 = testing::sha256_hex(testing::package_bytes(300));
    testing::write_file(folder() / fields.file, testing::package_bytes(300));
    const auto text = testing::manifest_text(fields);
    // All three rounds use this one manifest and package. Only the signature file beside it is
    // replaced, so the signer is what changes.
    const auto manifest_path = folder() / "cross.manifest.json";
    testing::write_file(manifest_path, text);
    const auto q = [](const fs::path& p) { return testing::shell_quote(p.string()); };

    // openssl signs; the hub accepts.
    const auto key_pem = folder() / "key.pem";
    // Prints two lines, the public key and then the signature. The last 32 bytes of the DER form
    // are the raw key, -w0 keeps each base64 text on one line, and echo supplies the line feed
    // between them.
    const auto signed_by_openssl = testing::run_command(
        "openssl genpkey -algorithm ed25519 -out " + q(key_pem) + " && openssl pkey -in " + q(key_pem) +
        " -pubout -outform DER | tail -c 32 | base64 -w0 && echo && openssl pkeyutl -sign -inkey " + q(key_pem) +
        " -rawin -in " + q(manifest_path) + " | base64 -w0");
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.out;
    const auto newline = signed_by_openssl.out.find('\n');
    const auto openssl_key = signed_by_openssl.out.substr(0, newline);
    // The path is copied first because += changes its left side, and manifest_path is needed
    // again. It appends the text directly, where / would have made a folder of the manifest's
    // name.
    testing::write_file(fs::path(manifest_path) += ".sig", signed_by_openssl.out.substr(newline + 1));
    auto found = scan_updates_folder(folder(), {openssl_key});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "4.0");

    // python3-cryptography signs; the hub accepts.
    const auto signed_by_python = testing::run_command(
        testing::python3() + " -c " +
        testing::shell_quote("import base64,sys\n"
                             "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
                             "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
                             "k = Ed25519PrivateKey.generate()\n"
                             "m = open(sys.argv[1], 'rb').read()\n"
                             "print(base64.b64encode(k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode())\n"
                             "print(base64.b64encode(k.sign(m)).decode())\n") +
        " " + q(manifest_path));
    ASSERT_EQ(signed_by_python.status, 0) << signed_by_python.out;
    const auto python_newline = signed_by_python.out.find('\n');
    testing::write_file(fs::path(manifest_path) += ".sig", signed_by_python.out.substr(python_newline + 1));
    // The openssl key comes first but did not sign this time, so the match has to come from the
    // second key.
    found = scan_updates_folder(folder(), {openssl_key, signed_by_python.out.substr(0, python_newline)});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "4.0");

    // The hub's key accepts a manifest; openssl verifies its signature.
    testing::write_file(fs::path(manifest_path) += ".sig", configured.sign_base64(text) + "\n");
    // The signature file now ends in a line feed, which the scan trims before it decodes the text.
    found = scan_updates_folder(folder(), {configured.public_base64()});
    ASSERT_TRUE(found);
    // openssl expects the 64 raw bytes and not base64. Ed25519 signing is deterministic, so
    // signing again gives the same bytes that the scan has just accepted.
    testing::write_file(folder() / "sig.bin", std::string(reinterpret_cast<const char*>(configured.sign(text).data()), 64));
    const auto public_der = folder() / "pub.der";
    // The DER of an Ed25519 public key is a fixed 12-byte prefix and the key.
    const auto raw_key = security::decode_base64(configured.public_base64());
    // The length is given because the prefix ends in a zero byte, and a string built from the
    // literal alone would stop before it and be one byte short.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(raw_key->begin(), raw_key->end());
    testing::write_file(public_der, der);
    const auto verified = testing::run_command("openssl pkeyutl -verify -pubin -keyform DER -inkey " + q(public_der) +
                                               " -rawin -in " + q(manifest_path) + " -sigfile " +
                                               q(folder() / "sig.bin"));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos) << verified.out;
}

// The keys given here come in addition to the built-in one, which trusted_update_keys puts first.
HubConfig hub_config(const fs::path& data, const fs::path& updates, const std::vector<std::string>& keys) {
    HubConfig config;
    config.data_dir = data;
    config.updates_dir = updates;
    config.update_keys = keys;
    return config;
}

// Follows one hub from its start through repeated, overlapping and empty scans. The steps build on
// one another: each leaves a held offer that the next one starts from.
TEST(UpdateOffer, TheHubOffersFromItsFirstScanAndStoresTheLatestStartedScan) {
    log::init_logging(log::parse_filter("info"));
    testing::TempDir data;
    testing::TempDir updates;
    const UpdateKey key;
    testing::write_signed_update(updates.path(), "a", key, testing::manifest_fields("1.2"), 262'145);
    // The capture begins before the hub opens, so the line announcing the first offer is in it.
    testing::CapturedStdout captured;
    auto opened = open_hub(hub_config(data.path(), updates.path(), {key.public_base64()}));
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto& hub = **opened;
    open_updates(hub);  // the served hub's start step
    {
        auto held = held_update(hub);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->version, "1.2");
        // The test's key is only a configured one here, so the offer is valid but not marked as
        // signed by the built-in key.
        EXPECT_FALSE(held->talvek);
        const auto text = captured.text();
        EXPECT_NE(text.find("INFO kiv_hub::updates: student-PC update on offer version=1.2"), std::string::npos)
            << text;
    }
    // The built-in key is the compiled-in one; a scan with a key made now in
    // its place gives talvek true.
    EXPECT_EQ(trusted_update_keys(hub).front(), std::string(release_update_key()));
    EXPECT_EQ(security::decode_base64(release_update_key())->size(), 32u);
    // The key passed in takes the built-in key's place for this scan alone. The same update, still
    // signed by the same key, is now marked, and the plain scan below is unmarked again.
    auto as_release = find_signed_update(hub, {key.public_base64()});
    ASSERT_TRUE(as_release);
    EXPECT_TRUE(as_release->talvek);
    EXPECT_FALSE(find_signed_update(hub)->talvek);

    // An unchanged manifest is not announced again.
    auto before = captured.text().size();
    (void)find_signed_update(hub);
    // The search starts where the log ended before the scan, since the announcement from the start
    // is still in the captured text.
    EXPECT_EQ(captured.text().find("student-PC update on offer", before), std::string::npos);

    // Overlapping scans: the later-started one's result stays whatever order
    // they finish in.
    const auto first = begin_update_scan(hub);
    // Each call takes its place in the order of starting, and storing a result later compares
    // these places and not the time of finishing.
    const auto second = begin_update_scan(hub);
    // Copies of the held offer with only the version changed, so the checks below can tell whose
    // result was kept.
    auto newer = std::make_shared<SignedUpdate>(*held_update(hub));
    newer->version = "1.3";
    auto older = std::make_shared<SignedUpdate>(*held_update(hub));
    older->version = "1.1";
    EXPECT_EQ(store_scanned_update(hub, second, newer)->version, "1.3");
    // The earlier scan finishes last and would bring back 1.1. Its result is dropped, and the
    // caller gets the 1.3 that is held.
    EXPECT_EQ(store_scanned_update(hub, first, older)->version, "1.3");
    EXPECT_EQ(held_update(hub)->version, "1.3");
    // A newer scan that found nothing is a result as well: it clears the offer and does not leave
    // the old one standing.
    EXPECT_EQ(store_scanned_update(hub, begin_update_scan(hub), nullptr), nullptr);

    // The held offer is what the lag-recovery event shows; it scans nothing.
    (void)find_signed_update(hub);
    // The scan just above has put 1.2 back after the cleared offer. With the manifest gone, only
    // the held copy can still supply it, so a status that looked into the folder would show no
    // offer.
    fs::remove(updates.path() / "a.manifest.json");
    // Counted before and after the status call, which proves directly that it started no scan.
    const auto scans = update_folder(hub).update_scans.load();
    auto event = update_status(hub, std::nullopt);
    EXPECT_EQ(update_folder(hub).update_scans.load(), scans);
    auto* update = std::get_if<protocol::ConsoleEvent::Update>(&event.value);
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->offer);
    // The event carries the version, the package size as written at the top, and the flag for the
    // built-in key.
    EXPECT_EQ(*update->offer, (protocol::UpdateOffer{"1.2", 262'145, false}));
    EXPECT_EQ(update->folder, updates.path().string());
    // A scan now finds nothing and clears the offer.
    EXPECT_FALSE(find_signed_update(hub));
    // The empty result was stored too, so the hub does not go on offering a package that has left
    // the folder.
    EXPECT_FALSE(held_update(hub));
}

}  // namespace
}  // namespace kiv::hub
