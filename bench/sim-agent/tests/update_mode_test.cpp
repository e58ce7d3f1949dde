/*
 * Tests the two ends of the agent's update handling: the command-line options that set its version
 * and trusted keys, and the check a signed manifest must pass before its fields are used. Fresh
 * Ed25519 keys are made for each test, so no fixed key is stored. The same key pair gives the hex
 * text for the options, the raw bytes to compare with, and the base64 signatures for the manifest
 * cases.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "kiv/security/base64.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/update_mode.hpp"

namespace kiv::sim_agent {
namespace {

// An Ed25519 key made now; its raw public half and signatures in base64.
struct Signer {
    // Generates the pair through a context that is freed on leaving, then copies out the raw
    // 32-byte public half. The expectations only record a failure; they do not stop construction.
    Signer() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
        EXPECT_EQ(EVP_PKEY_keygen(context.get(), &made), 1);
        // Key generation hands over a new object, and from here the member owns and frees it.
        key.reset(made);
        std::size_t length = 32;
        public_key.resize(32);
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length);
    }
    // Signs the exact bytes of the message and returns the 64-byte signature as base64. The length
    // goes in as the room available and comes out as the size written.
    std::string sign(std::string_view message) const {
        std::vector<std::uint8_t> signature(64);
        std::size_t length = 64;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // No digest is named because Ed25519 does its own hashing; for the same reason the message
        // is signed in a single call, not in pieces.
        EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()),
                  1);
        return security::encode_base64(signature);
    }
    std::string hex() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        // The high half of the byte comes first: 0xA7 adds "A" and then "7". The 32 bytes become
        // the 64 digits the option takes.
        for (auto b : public_key) text += {digits[b >> 4], digits[b & 15]};
        return text;
    }
    // The deleter is a function pointer, so it has to be given even while the pointer is null.
    // Holding it this way also means a signer cannot be copied.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::vector<std::uint8_t> public_key;
};

TEST(UpdateMode, Options) {
    const Signer a, b;
    // These strings are named because the argument lists hold only views of them; a temporary
    // would be gone before parsing.
    const std::string hex_a = a.hex(), hex_b = b.hex();
    const std::vector<std::string_view> args{"run", "--hub", "127.0.0.1:7401", "--state-dir", "/s",
                                             "--agent-version", "1.2.0", "--trust-update-key", hex_a,
                                             "--install-updates"};
    auto parsed = parse_options(args);
    ASSERT_TRUE(parsed) << parsed.error().full_text();
    EXPECT_EQ(parsed->agent_version, "1.2.0");
    EXPECT_EQ(parsed->update_keys, (std::vector<std::vector<std::uint8_t>>{a.public_key}));
    EXPECT_TRUE(parsed->install_updates);
    // Follows the version one step further, from the parsed options into the device information.
    EXPECT_EQ(device_info_for(*parsed, 1).agent_version, "1.2.0");

    // Uses the "name=value" form, while the first key is given as two arguments. Both forms must
    // work in one line, and the keys must be kept in the order given.
    const std::string both = "--trust-update-key=" + hex_b;
    const std::vector<std::string_view> twice{"run", "--hub", "127.0.0.1:7401", "--state-dir", "/s",
                                              "--trust-update-key", hex_a, both};
    auto repeated = parse_options(twice);
    ASSERT_TRUE(repeated) << repeated.error().full_text();
    EXPECT_EQ(repeated->update_keys, (std::vector<std::vector<std::uint8_t>>{a.public_key, b.public_key}));
    EXPECT_FALSE(repeated->install_updates);
    // Without the option, the version falls back to this default.
    EXPECT_EQ(device_info_for(*repeated, 1).agent_version, "0.1.0-sim");

    struct Refused {
        std::vector<std::string_view> extra;
        std::string error;
    };
    // One digit short, so the length alone must refuse it.
    const std::string short_hex = hex_a.substr(0, 63);
    // Exactly 64 characters, but the last is not a hex digit, so a length check is not enough.
    const std::string bad_hex = std::string(63, '0') + "g";
    for (const auto& c : std::vector<Refused>{
             {{"--trust-update-key", short_hex}, "--trust-update-key takes 64 hex digits"},
             {{"--trust-update-key", bad_hex}, "--trust-update-key takes 64 hex digits"},
             {{"--agent-version", ""}, "--agent-version must be 1 to 128 characters"},
             {{"--agent-version", "1.0\n"}, "--agent-version must not hold control characters"},
             {{"--agent-version", "1", "--agent-version", "2"}, "option --agent-version given twice"},
         }) {
        // Each case adds its options to a fresh copy of the same base arguments, so nothing
        // carries over between cases.
        std::vector<std::string_view> line{"run", "--hub", "127.0.0.1:7401", "--state-dir", "/s"};
        line.insert(line.end(), c.extra.begin(), c.extra.end());
        auto refused = parse_options(line);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error().full_text(), c.error);
    }
}

TEST(UpdateMode, OnlyASignatureOfATrustedKeyLetsTheManifestBeRead) {
    const Signer trusted, stranger;
    const std::string manifest =
        R"({"name":"talvek-kiv-agent","version":"1.2","arch":"x86_64","file":"a.pkg.tar.zst","size":5,)"
        R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"})";
    // The signing key stands second, so the check has to go on after a key that does not match.
    const std::vector<std::vector<std::uint8_t>> keys{stranger.public_key, trusted.public_key};
    struct Case {
        std::string name;
        protocol::Action::Update update;
        std::vector<std::vector<std::uint8_t>> keys;
        std::string error;  // empty: accepted
    };
    // The stranger's case lists only the trusted key, since the shared list holds both. In
    // "another text" one added space breaks the signature. The "[]" case is correctly signed, so
    // it must get past the signature and fail in the manifest reader, with a different message.
    const std::vector<Case> cases = {
        {"trusted", {manifest, trusted.sign(manifest)}, keys, ""},
        {"white space around the signature", {manifest, "\n" + trusted.sign(manifest) + "\n"}, keys, ""},
        {"a stranger's signature", {manifest, stranger.sign(manifest)}, {trusted.public_key}, std::string(update_not_trusted_text)},
        {"no trusted keys", {manifest, trusted.sign(manifest)}, {}, std::string(update_not_trusted_text)},
        {"another text", {manifest + " ", trusted.sign(manifest)}, keys, std::string(update_not_trusted_text)},
        {"not base64", {manifest, "!!"}, keys, std::string(update_not_trusted_text)},
        {"signed but not a manifest", {"[]", trusted.sign("[]")}, keys, "update manifest is not valid: "},
    };
    for (const auto& c : cases) {
        auto checked = check_update_command(c.keys, c.update);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error();
            EXPECT_EQ(checked->version, "1.2");
            EXPECT_EQ(checked->size, 5u);
        } else {
            ASSERT_FALSE(checked) << c.name;
            // Only the start is compared, because the manifest error goes on with details after
            // its colon.
            EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
        }
    }
}

}  // namespace
}  // namespace kiv::sim_agent
