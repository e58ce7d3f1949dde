#include "kiv/security/pairing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

#include "kiv/common/hex.hpp"
#include "kiv/security/random_bytes.hpp"
#include "kiv/security/security_error.hpp"
#include "subprocess.hpp"

namespace kiv::security {
namespace {

using testing::Child;

std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = kiv::from_hex(text);
    if (!bytes) ADD_FAILURE() << "bad hex in test: " << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::array<std::uint8_t, 64> counting_from(std::uint8_t first) {
    std::array<std::uint8_t, 64> random;
    std::iota(random.begin(), random.end(), first);
    return random;
}

// The value after "name " on the line that starts with it.
std::string field(const std::string& output, const std::string& name) {
    const auto at = output.find(name + " ");
    if (at == std::string::npos) return {};
    const auto end = output.find('\n', at);
    return output.substr(at + name.size() + 1, end - at - name.size() - 1);
}

TEST(PairingKnownAnswers, PasswordScalarsAndSymmetricPoint) {
    struct Case {
        std::string code;
        std::string scalar;
    };
    const std::vector<Case> cases = {
        {"123456", "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204"},
        {"000000", "6be2f7ef76eb46bec4796e8e0736f79b849b355b3926195bf3d81a5f0d967b02"},
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::to_hex(spake2::password_scalar(c.code)), c.scalar) << c.code;

    const auto& s = spake2::symmetric_point();
    EXPECT_EQ(kiv::to_hex(s), "6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(s.data()), 1);
}

TEST(PairingKnownAnswers, VectorForCode123456) {
    auto [a, message_a] = pairing_start_with("123456", counting_from(0x00));
    auto [b, message_b] = pairing_start_with("123456", counting_from(0x40));
    EXPECT_EQ(kiv::to_hex(message_a), "53f2c794a0c97063eef23046ce3c0a40f26ee15bddddb8077318c04150bcc61ea4");
    EXPECT_EQ(kiv::to_hex(message_b), "53ce521d76af96b3b0993d78503e1aff43955a7101bb17e80775775c6a40af138b");
    EXPECT_EQ(a.message(), message_a);

    auto keys_a = pairing_finish(std::move(a), message_b);
    auto keys_b = pairing_finish(std::move(b), message_a);
    ASSERT_TRUE(keys_a.has_value()) << keys_a.error().full_text();
    ASSERT_TRUE(keys_b.has_value()) << keys_b.error().full_text();
    for (const auto* keys : {&*keys_a, &*keys_b}) {
        EXPECT_EQ(kiv::to_hex(keys->key), "4041cd449f95a62b902ecc55b4bdc82508a39298fc7bbb4a0ff10213d921ca78");
        EXPECT_EQ(kiv::to_hex(keys->context), "f3ef5053e463ac36cfdc813d9b30968334e25bdc728d6841212904111b8849f0");
        EXPECT_EQ(kiv::to_hex(pairing_tag(*keys, ca_certificate_label, bytes("abc"))),
                  "f7afc4b959f3f7483c7a7cca77afb126dd9570f113cb37aecc874d6bdab526d8");
    }
}

TEST(PairingKnownAnswers, LabelsAndIdentityHaveTheirLengths) {
    EXPECT_EQ(pairing_identity.size(), 29u);
    EXPECT_EQ(ca_certificate_label.size(), 18u);
    EXPECT_EQ(certificate_request_label.size(), 25u);
    EXPECT_EQ(issued_certificate_label.size(), 22u);
}

// python3-spake2 is the agents' implementation; run both orders and both
// an equal and a different code.
TEST(PairingInterop, WithPythonSpake2) {
    struct Case {
        std::string our_code;
        std::string their_code;
        bool python_first;
    };
    const std::vector<Case> cases = {
        {"123456", "123456", true},
        {"123456", "123456", false},
        {"042917", "042917", true},
        {"042917", "042918", false},
        {"000000", "999999", true},
    };
    const std::vector<std::uint8_t> payload = bytes("a certificate's DER stands here");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.our_code + " vs " + c.their_code + (c.python_first ? ", python first" : ", we first"));
        Child python({testing::python3(), testing::script("spake2_peer.py"), c.their_code,
                      c.python_first ? "first" : "second"});
        auto [state, ours] = pairing_start(c.our_code);
        std::vector<std::uint8_t> theirs;
        if (c.python_first) {
            ASSERT_TRUE(python.wait_for_line("message ")) << python.output();
            theirs = unhex(field(python.output(), "message"));
            python.write(kiv::to_hex(ours) + "\n");
        } else {
            python.write(kiv::to_hex(ours) + "\n");
            ASSERT_TRUE(python.wait_for_line("context ")) << python.output();
            theirs = unhex(field(python.output(), "message"));
        }
        ASSERT_TRUE(python.wait_for_line("context ")) << python.output();
        ASSERT_EQ(theirs.size(), 33u) << python.output();

        auto keys = pairing_finish(std::move(state), theirs);
        ASSERT_TRUE(keys.has_value()) << keys.error().full_text();
        const bool same_code = c.our_code == c.their_code;
        EXPECT_EQ(kiv::to_hex(keys->key) == field(python.output(), "key"), same_code);
        // The context depends on the messages alone.
        EXPECT_EQ(kiv::to_hex(keys->context), field(python.output(), "context"));

        // Python's tag over the request, and ours over the certificate.
        python.write("tag agent:certificate-request " + kiv::to_hex(payload) + "\n");
        const auto our_tag = pairing_tag(*keys, issued_certificate_label, payload);
        python.write("verify hub:issued-certificate " + kiv::to_hex(payload) + " " + kiv::to_hex(our_tag) + "\n");
        ASSERT_TRUE(python.wait_for_line("verify ")) << python.output();
        EXPECT_EQ(field(python.output(), "verify"), same_code ? "ok" : "bad");
        const auto their_tag = unhex(field(python.output(), "tag"));
        const auto checked = verify_pairing_tag(*keys, certificate_request_label, payload, their_tag);
        EXPECT_EQ(checked.has_value(), same_code);
        if (!same_code) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_TRUE(checked.error().has_kind(code_mismatch_kind));
            EXPECT_EQ(checked.error().full_text(), "pairing code did not match");
        }
        EXPECT_EQ(python.finish(), 0) << python.output();
    }
}

TEST(PairingStrictness, PeerMessagesThatAreRefused) {
    auto [probe, own] = pairing_start("123456");
    auto with_point = [](std::string_view point_hex) {
        auto message = unhex(point_hex);
        message.insert(message.begin(), 0x53);
        return message;
    };
    auto [other, valid] = pairing_start("123456");
    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
        std::string text;
    };
    std::vector<std::uint8_t> side_a(valid.begin(), valid.end());
    side_a[0] = 0x41;
    const std::vector<Case> cases = {
        {"32 bytes", {valid.begin(), valid.end() - 1}, "pairing failed: message has the wrong length"},
        {"34 bytes",
         [&] {
             std::vector<std::uint8_t> m(valid.begin(), valid.end());
             m.push_back(0);
             return m;
         }(),
         "pairing failed: message has the wrong length"},
        {"empty", {}, "pairing failed: message has the wrong length"},
        {"side byte 0x41", side_a, "pairing failed: message is for the wrong side"},
        {"identity point", with_point("0100000000000000000000000000000000000000000000000000000000000000"),
         "pairing failed: message is not a valid point"},
        {"base point plus order-2 point",
         with_point("9599999999999999999999999999999999999999999999999999999999999999"),
         "pairing failed: message is not a valid point"},
        {"non-canonical y = p + 1", with_point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         "pairing failed: message is not a valid point"},
        {"y = 2 is on no point", with_point("0200000000000000000000000000000000000000000000000000000000000000"),
         "pairing failed: message is not a valid point"},
        {"our own message reflected", {}, "pairing failed: message repeats our own"},
        // The peer sent exactly pw·S: the shared point would be the identity.
        {"password point alone",
         [&] {
             std::array<std::uint8_t, 32> pw_s;
             const auto scalar = spake2::password_scalar("123456");
             EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(pw_s.data(), scalar.data(),
                                                         spake2::symmetric_point().data()),
                       0);
             std::vector<std::uint8_t> m{0x53};
             m.insert(m.end(), pw_s.begin(), pw_s.end());
             return m;
         }(),
         "pairing failed: message is not a valid point"},
    };
    for (const auto& c : cases) {
        auto [state, message] = pairing_start("123456");
        const std::vector<std::uint8_t> peer =
            c.name == "our own message reflected" ? std::vector<std::uint8_t>(message.begin(), message.end())
                                                  : c.message;
        const auto result = pairing_finish(std::move(state), peer);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().full_text(), c.text) << c.name;
        EXPECT_TRUE(result.error().has_kind(pairing_kind)) << c.name;
    }
}

// Random peer messages of every length around 33: a key or a Pairing error,
// never a crash; our own state always wiped with the attempt.
TEST(PairingStrictness, RandomPeerMessages) {
    std::size_t valid = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> message(static_cast<std::size_t>(round % 40));
        random_bytes(message);
        if (round % 3 != 0 && !message.empty()) message[0] = 0x53;
        if (round % 80 == 33) {
            // A real peer's message among the random ones, so the accepting path is always taken.
            auto [peer_state, peer_message] = pairing_start("135790");
            message.assign(peer_message.begin(), peer_message.end());
        }
        auto [state, own] = pairing_start("246810");
        const auto result = pairing_finish(std::move(state), message);
        if (result) {
            ++valid;
            EXPECT_EQ(message.size(), 33u);
            continue;
        }
        EXPECT_TRUE(result.error().has_kind(pairing_kind));
        EXPECT_TRUE(result.error().full_text().starts_with("pairing failed: message ")) << result.error().full_text();
    }
    // At least the real peers' messages are taken (random points rarely are).
    EXPECT_GE(valid, 25u);
}

TEST(PairingStrictness, TagsBindLabelPayloadAndLength) {
    auto [a, message_a] = pairing_start("314159");
    auto [b, message_b] = pairing_start("314159");
    auto keys_b = pairing_finish(std::move(b), message_a);
    auto keys_a = pairing_finish(std::move(a), message_b);
    ASSERT_TRUE(keys_a && keys_b);
    // Whichever side finished first, both hold the same key and context.
    EXPECT_EQ(keys_a->key, keys_b->key);
    EXPECT_EQ(keys_a->context, keys_b->context);

    const auto der = bytes("\x30\x82\x01\x0a pretend DER");
    const auto pem = bytes("-----BEGIN CERTIFICATE-----\nMIIBCg==\n-----END CERTIFICATE-----\n");
    const auto tag = pairing_tag(*keys_a, ca_certificate_label, der);
    EXPECT_NE(tag, pairing_tag(*keys_a, issued_certificate_label, der));

    std::vector<std::uint8_t> longer(tag.begin(), tag.end());
    longer.push_back(tag[0]);
    std::vector<std::uint8_t> flipped(tag.begin(), tag.end());
    flipped[31] ^= 1;
    struct Case {
        std::string name;
        std::string_view label;
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> received;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"same label and payload", ca_certificate_label, der, {tag.begin(), tag.end()}, true},
        {"31 bytes", ca_certificate_label, der, {tag.begin(), tag.end() - 1}, false},
        {"33 bytes", ca_certificate_label, der, longer, false},
        {"empty", ca_certificate_label, der, {}, false},
        {"last bit flipped", ca_certificate_label, der, flipped, false},
        {"other label", issued_certificate_label, der, {tag.begin(), tag.end()}, false},
        {"PEM in place of DER", ca_certificate_label, pem, {tag.begin(), tag.end()}, false},
    };
    for (const auto& c : cases) {
        const auto result = verify_pairing_tag(*keys_b, c.label, c.payload, c.received);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_TRUE(result.error().has_kind(code_mismatch_kind)) << c.name;
        }
    }
}

}  // namespace
}  // namespace kiv::security
