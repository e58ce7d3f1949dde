/*
 * Tests strict Base64 coding and Ed25519 signature verification, first against fixed tables and a
 * published vector, then against keys and signatures made during the run. In the last test the two
 * parts meet: external signers print a key and a signature as Base64 lines, decode_base64 turns
 * them into bytes, and verify_ed25519 checks those against the same message the signers read from
 * a temporary file. The helpers at the top only convert text to bytes, write that file and split
 * program output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/security/base64.hpp"
#include "kiv/security/ed25519.hpp"
#include "subprocess.hpp"

namespace kiv::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex_bytes(std::string_view hex) {
    Bytes out;
    // Takes two digits per step, so "d75a" gives 0xd7, 0x5a. The bound i + 1 < size keeps each
    // pair whole, and a single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, StrictRules) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // none: refused
    };
    // Worked example for the pad bits: "QQ==" ends in Q = 16 = 010000, whose low four bits are
    // dropped and are zero. In "QR==" R = 17 = 010001 leaves a 1 there, so two texts would
    // otherwise decode to "A". Entries with an explicit length or std::string hold bytes that need
    // not be plain text.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        // padding in the wrong place or missing
        {"QQ", std::nullopt},
        {"QQ=", std::nullopt},
        {"QQ===", std::nullopt},
        {"Q===", std::nullopt},
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QU=I", std::nullopt},
        // pad bits that are not zero
        {"QR==", std::nullopt},
        {"QUJ=", std::nullopt},
        // inner white space, line breaks, surrounding white space (callers trim)
        {"QU JD", std::nullopt},
        {"QUJD\nQUJD", std::nullopt},
        {" QUJD", std::nullopt},
        {"QUJD\n", std::nullopt},
        // the URL-safe alphabet and other characters
        {"-_-_", std::nullopt},
        {"QUJ*", std::nullopt},
        {std::string("QU\0D", 4), std::nullopt},
        // bytes above 0x7f, which libsodium alone would read as "/"
        {"\xecQUJ", std::nullopt},
        {"QUJ\x80", std::nullopt},
        {"\xff\xff==", std::nullopt},
        // lengths that are not a multiple of 4
        {"QUJDQ", std::nullopt},
        {"QUJDQUI", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_base64(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(decoded.has_value()) << "accepted: " << c.text;
            continue;
        }
        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE(decoded.has_value()) << "refused: " << c.text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        // What it accepts is the one canonical text of those bytes.
        EXPECT_EQ(encode_base64(*decoded), c.text);
    }
}

TEST(Base64, TrimsOnlyTheEnds) {
    EXPECT_EQ(trim_ascii_space(" \t\r\nQUJD\n\v\f "), "QUJD");
    EXPECT_EQ(trim_ascii_space("QU JD"), "QU JD");
    EXPECT_EQ(trim_ascii_space(" \n "), "");
}

TEST(Base64, EncodesEveryLengthPaddedOnOneLine) {
    Bytes bytes;
    for (int n = 0; n < 100; ++n) {
        const auto text = encode_base64(bytes);
        // Rounds up to whole groups of three bytes, four characters each: 0 bytes give 0, 1 to 3
        // give 4, and 4 give 8.
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(decode_base64(text), bytes);
        // Appended after the checks, so the lengths tested run from 0 to 99. The cast keeps the
        // low eight bits: n = 7 gives 270, stored as 14.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// RFC 8032, section 7.1, test 1: the empty message.
TEST(Ed25519, KnownAnswer) {
    const auto key = hex_bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto signature = hex_bytes(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
        "4655141438e7a100b");
    EXPECT_TRUE(verify_ed25519(key, {}, signature));

    EXPECT_FALSE(verify_ed25519(key, text_bytes("x"), signature)) << "another message";
    // Each negative case changes a fresh copy or view, so exactly one input differs from the
    // accepted call above.
    auto flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify_ed25519(key, {}, flipped)) << "a changed signature";
    auto other_key = key;
    other_key[0] ^= 0x01;
    EXPECT_FALSE(verify_ed25519(other_key, {}, signature)) << "another key";
    EXPECT_FALSE(verify_ed25519(std::span(key).first(31), {}, signature)) << "31-byte key";
    EXPECT_FALSE(verify_ed25519(key, {}, std::span(signature).first(63))) << "63-byte signature";
    auto longer = signature;
    // The first 64 bytes are still the valid signature, so only the length can cause the refusal.
    longer.push_back(0);
    EXPECT_FALSE(verify_ed25519(key, {}, longer)) << "65-byte signature";
}

std::filesystem::path temp_file(const std::string& name, std::string_view content) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("kiv-ed25519-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it. Binary mode keeps the bytes equal to those verified
    // later.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::vector<std::string> output_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    // A final newline adds no extra entry: "a\nb\n" and "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keys made now by two independent signers; their signatures verify here,
// and ours are refused for any other message.
TEST(Ed25519, SignaturesOfIndependentSigners) {
    const std::string message = "{\"name\":\"talvek-kiv-agent\",\"version\":\"1.2\"}\n";
    const auto message_file = temp_file("message", message);

    testing::Child python({"/usr/bin/python3", KIV_SECURITY_TEST_SCRIPTS "/ed25519_sign.py", message_file.string()});
    ASSERT_EQ(python.finish(), 0) << python.output();
    const auto lines = output_lines(python.output());
    ASSERT_EQ(lines.size(), 2u) << python.output();

    const auto key_file = message_file.parent_path() / "key.pem";
    const auto dir = message_file.parent_path().string();
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes, which tail cuts out.
    // base64 -w0 writes no line break, so each echo ends one line. The cd lets the commands use
    // the plain names key.pem and message, the latter written by temp_file above.
    testing::Child openssl({"/bin/sh", "-c",
                            "set -e; cd '" + dir + "'; openssl genpkey -algorithm ed25519 -out key.pem; "
                            "openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 -w0; echo; "
                            "openssl pkeyutl -sign -inkey key.pem -rawin -in message | base64 -w0; echo"});
    ASSERT_EQ(openssl.finish(), 0) << openssl.output();
    const auto openssl_lines = output_lines(openssl.output());
    ASSERT_EQ(openssl_lines.size(), 2u) << openssl.output();

    for (const auto& pair : {lines, openssl_lines}) {
        const auto key = decode_base64(pair[0]);
        const auto signature = decode_base64(pair[1]);
        ASSERT_TRUE(key && signature) << pair[0] << " " << pair[1];
        EXPECT_TRUE(verify_ed25519(*key, text_bytes(message), *signature));
        // One added space makes a different message, so a verifier that ignored the message would
        // fail here.
        EXPECT_FALSE(verify_ed25519(*key, text_bytes(message + " "), *signature));
    }
    // Comes last because both signers read the message from this directory, which also holds the
    // generated private key.
    std::filesystem::remove_all(message_file.parent_path());
}

}  // namespace
}  // namespace kiv::security
