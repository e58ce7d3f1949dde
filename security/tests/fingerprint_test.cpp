/*
 * Checks fingerprint text against fixed tables of inputs and expected results, and the random
 * source by properties, since its output cannot be predicted. The three fingerprint tests run
 * separately: hashing starts from raw bytes, while the short form and the lab id start from
 * literal text. No state is shared between tests.
 */
#include "kiv/security/fingerprint.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kiv/security/random_bytes.hpp"

namespace kiv::security {
namespace {

// The characters alone, without a terminating NUL, which would change the digest.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Fingerprint, CertFingerprintIsLowercaseSha256) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // A digest whose first byte is below 16 keeps its leading zero.
        {bytes("39"), "0b918943df0962bc7a1824c0555a389347b4febdc7cf9d1254406d80ce44e3f9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert_fingerprint(c.input), c.expected);
    }
}

TEST(Fingerprint, ShortFingerprint) {
    const std::string full = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
    struct Case {
        std::string input;
        std::string expected;
    };
    // The limit counts hex digits, not characters: the spaced upper-case row holds 36 and loses
    // its final FFFF, while "12345" ends in a group of one.
    const std::vector<Case> cases = {
        {full, "0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9"},
        {"AB:CD:EF", "ABCD EF"},
        {"", ""},
        {"no digits here: xyz!", "dee"},  // the hex letters of the words
        {"ghij-klmn", ""},
        {"0A1B 2C3D 4E5F 6071 8293 A4B5 C6D7 E8F9 FFFF", "0A1B 2C3D 4E5F 6071 8293 A4B5 C6D7 E8F9"},
        {"12345", "1234 5"},
        {"é12", "12"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_fingerprint(c.input), c.expected) << c.input;
    // 32 digits in 8 groups need 7 joining spaces: 32 + 7 = 39, so none trails.
    EXPECT_EQ(short_fingerprint(full).size(), 39u);
}

TEST(Fingerprint, LabId) {
    const std::string full = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
    const std::string first_half = full.substr(0, 32);
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Separators do not count towards the 32 digits needed: 31 digits give none, 40 are cut to 32.
    // Unlike the short form, upper case is lowered.
    const std::vector<Case> cases = {
        {full, first_half},
        {"0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9", first_half},
        {"0a1b 2c3d 4e5f 6071 8293 a4b5 c6d7 e8f9", first_half},
        {"0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9", first_half},
        {first_half.substr(0, 31), std::nullopt},
        {full.substr(0, 40), first_half},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lab_id(c.input), c.expected) << c.input;
}

TEST(RandomBytes, FillsEverySizeAndDiffers) {
    const auto a = random_bytes<32>();
    const auto b = random_bytes<32>();
    // Equal draws from a working source have a chance of 1 in 2^256.
    EXPECT_NE(a, b);
    // A large request is filled to the end (short reads are repeated).
    std::vector<std::uint8_t> big(1 << 20, 0);
    random_bytes(big);
    // The buffer starts zeroed, so an unfilled tail would count 64 zeros; random bytes average 64
    // / 256 = 0.25, far below the limit of 8.
    std::size_t zeros_at_end = 0;
    for (std::size_t i = big.size() - 64; i < big.size(); ++i) zeros_at_end += big[i] == 0;
    EXPECT_LT(zeros_at_end, 8u);
}

}  // namespace
}  // namespace kiv::security
