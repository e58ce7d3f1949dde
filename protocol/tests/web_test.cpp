// The web-address and text rules, one table for every rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/protocol/web.hpp"

namespace kiv::protocol::web {
namespace {

// Checks the web and text rules with tables: check_action gives an error text for an action or
// nothing if it passes, normalize_site turns typed text into a bare host name or nothing, and
// is_white_space classifies one code point. check_action refuses a site that is not yet cleaned
// up, such as Example.com, and does not repair it, while normalize_site does the cleaning. The
// helpers build inputs that sit just at or past a limit.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The names site0.com, site1.com and so on are distinct and valid, so a list of them can fail only
// for its length.
std::vector<std::string> numbered_sites(std::size_t count) {
    std::vector<std::string> sites;
    for (std::size_t i = 0; i < count; ++i) sites.push_back("site" + std::to_string(i) + ".com");
    return sites;
}

TEST(WebRules, CheckActionTable) {
    const std::string example = "Enter website names such as youtube.com.";
    const std::string invalid = "website address is not valid";
    const std::string scheme = "only http:// and https:// websites can be opened";
    const std::string too_long_text = "text is longer than 500 characters";
    const std::string long_url = "https://example.com/" + std::string(2048 - 20, 'a');
    ASSERT_EQ(long_url.size(), 2048u);
    // 2,049 bytes but fewer characters: the limit counts bytes.
    const std::string long_url_multibyte = "https://example.com/" + repeat("\xC3\xA9", 1014) + "a";
    // 20 bytes of prefix, 1014 two-byte characters and one letter make 2049 bytes but just 1035
    // characters.
    ASSERT_EQ(long_url_multibyte.size(), 2049u);
    // These entries are both invalid and repeated, yet the expected error is the one about 50
    // websites, so the count has to be checked before the entries.
    std::vector<std::string> fifty_one(51, "not a site!");
    // Each entry is valid by itself; the repeated example.com is the sole reason for refusal.
    std::vector<std::string> duplicated{"example.com", "example.org", "example.com"};

    struct Case {
        std::string name;
        Action action;
        std::optional<std::string> error;
    };
    // Text limits count characters, unlike the URL limit: 500 four-byte characters are 2000 bytes
    // and pass, while 501 three-byte ones fail. A blank text is refused for a message but allowed
    // for a lock, where the message is optional. A URL with a leading space gets the
    // invalid-address error rather than the scheme error, so white space is looked for before the
    // scheme.
    const std::vector<Case> cases{
        {"url of 2048 bytes", {Action::OpenUrl{long_url}}, std::nullopt},
        {"url of 2049 bytes", {Action::OpenUrl{long_url + "a"}}, "URL is longer than 2048 characters"},
        {"url of 2049 bytes, fewer characters", {Action::OpenUrl{long_url_multibyte}}, "URL is longer than 2048 characters"},
        {"uppercase scheme", {Action::OpenUrl{"HTTPS://Example.COM/Path"}}, std::nullopt},
        {"http scheme", {Action::OpenUrl{"http://example.com"}}, std::nullopt},
        {"ftp scheme", {Action::OpenUrl{"ftp://example.com"}}, scheme},
        {"shorter than a scheme", {Action::OpenUrl{"http:/"}}, scheme},
        {"empty url", {Action::OpenUrl{""}}, scheme},
        {"bare scheme", {Action::OpenUrl{"http://"}}, invalid},
        {"three slashes", {Action::OpenUrl{"https:///path"}}, invalid},
        {"space inside", {Action::OpenUrl{"https://exa mple.com"}}, invalid},
        {"leading space", {Action::OpenUrl{" https://example.com"}}, invalid},
        {"trailing no-break space", {Action::OpenUrl{"https://example.com\xC2\xA0"}}, invalid},
        {"ideographic space inside", {Action::OpenUrl{"https://a\xE3\x80\x80.com"}}, invalid},
        {"message of 600 letters", {Action::Message{std::string(600, 'a')}}, too_long_text},
        {"message of 500 four-byte characters", {Action::Message{repeat("\xF0\x9F\x98\x80", 500)}}, std::nullopt},
        {"message of 501 characters", {Action::Message{repeat("\xE1\x9E\x80", 501)}}, too_long_text},
        {"message of white space", {Action::Message{" \t\n\xE2\x80\x83\xC2\x85"}}, "message is empty"},
        {"empty message", {Action::Message{""}}, "message is empty"},
        {"message with zero-width space is not empty", {Action::Message{"\xE2\x80\x8B"}}, std::nullopt},
        {"lock message of white space", {Action::Lock{"   ", false}}, std::nullopt},
        {"lock empty message", {Action::Lock{"", false}}, std::nullopt},
        {"lock message of 501 characters", {Action::Lock{std::string(501, 'x'), true}}, too_long_text},
        {"lock without message", {Action::Lock{std::nullopt, true}}, std::nullopt},
        {"sites: one valid", {Action::BlockSites{{"example.com"}}}, std::nullopt},
        {"sites: empty list", {Action::BlockSites{{}}}, std::nullopt},
        {"sites: www prefix", {Action::BlockSites{{"www.example.com"}}}, example},
        {"sites: capital letter", {Action::BlockSites{{"Example.com"}}}, example},
        {"sites: trailing dot", {Action::BlockSites{{"example.com."}}}, example},
        {"sites: surrounding space", {Action::BlockSites{{" example.com"}}}, example},
        {"sites: listed twice", {Action::BlockSites{duplicated}}, example},
        {"sites: 50 distinct", {Action::BlockSites{numbered_sites(50)}}, std::nullopt},
        {"sites: 51 of anything", {Action::BlockSites{fifty_one}}, "Block at most 50 websites at once."},
        {"sites: 51 valid", {Action::BlockSites{numbered_sites(51)}}, "Block at most 50 websites at once."},
        {"update at its limits", {Action::Update{std::string(4096, 'm'), std::string(200, 's')}}, std::nullopt},
        {"manifest one byte over", {Action::Update{std::string(4097, 'm'), "s"}}, "update is too large to be a manifest"},
        {"signature one byte over", {Action::Update{"m", std::string(201, 's')}}, "update is too large to be a manifest"},
        {"unlock", {Action::Unlock{}}, std::nullopt},
        {"power", {Action::Power{PowerAction::log_out}}, std::nullopt},
        {"internet", {Action::Internet{false}}, std::nullopt},
        {"cancel_power", {Action::CancelPower{}}, std::nullopt},
        {"lower_hand", {Action::LowerHand{}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(check_action(c.action), c.error) << c.name;
}

TEST(WebRules, NormalizeSiteTable) {
    // A host label may have at most 63 characters; the two names differ by one letter around that
    // limit.
    std::string label64(64, 'a');
    label64 += ".com";
    std::string label63(63, 'a');
    label63 += ".com";
    // 25 pieces of 10 bytes plus 4 make 254; below, 24 pieces plus 13 make 253. Every label stays
    // well under 63, so only the total length decides between them.
    std::string name254 = repeat("abcdefghi.", 25);
    name254 += "comx";
    std::string name253 = repeat("abcdefghi.", 24);
    name253 += "abcdefghijklm";
    struct Case {
        std::string text;
        std::optional<std::string> normal;
    };
    const std::vector<Case> cases{
        {"\xE2\x80\x83 HTTPS://user:pw@WWW.Example.COM:8080/path/x?q=1#frag \t", "example.com"},
        {"example.com", "example.com"},
        {"http://example.com/", "example.com"},
        {"https://http://example.com", "example.com"},
        {"*.example.com", "example.com"},
        {"*.www.example.com", "example.com"},
        {"www.www.example.com", "www.example.com"},
        {"example.com...", "example.com"},
        {"a@b@example.com", "example.com"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"localhost", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"1.2.3.4a", "1.2.3.4a"},
        {"-example.com", std::nullopt},
        {"example-.com", std::nullopt},
        {label64, std::nullopt},
        {label63, label63},
        {"example..com", std::nullopt},
        {".example.com", std::nullopt},
        {"ex_ample.com", std::nullopt},
        {"b\xC3\xBC" "cher.de", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://", std::nullopt},
        {name254, std::nullopt},
        {name253, name253},
    };
    ASSERT_EQ(name254.size(), 254u);
    ASSERT_EQ(name253.size(), 253u);
    for (const auto& c : cases) EXPECT_EQ(normalize_site(c.text), c.normal) << c.text;
}

TEST(WebRules, WhiteSpaceIsUnicodeWhiteSpace) {
    // 0x09 to 0x0D is an unbroken run, and 0x2000 and 0x200A are the two ends of another. The cast
    // prints the code point as a number.
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    // 0x08, 0x0E and 0x200B lie directly outside those runs. 0x180E, 0x2060 and 0xFEFF are
    // invisible too, but Unicode does not class them as white space.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x41, 0x200B, 0x180E, 0xFEFF, 0x2060})
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace kiv::protocol::web
