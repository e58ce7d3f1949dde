/*
 * Pins down how typed lab addresses are cleaned, given a port, accepted or refused, and how socket
 * addresses and failure chains turn into values. The tests are tables of input and exact answer,
 * run row by row with the input as the failure message. The helpers build on each other in the
 * answers: white space goes first, then the default port 7400 is added, and check_address judges
 * the outcome.
 */
#include <gtest/gtest.h>

#include <kiv/common/error.hpp>
#include <kiv/console/lab_address.hpp>

#include "utf8_cases.hpp"

namespace kiv::console {
namespace {

TEST(WithDefaultPort, NormalisesWhatUsersType) {
    // A port is kept when the text after the colon is a number up to 65535, with one leading plus
    // or leading zeros allowed. Otherwise the whole text counts as the host and gets the default:
    // "lab-pc:65535" stays as it is, but "lab-pc:65536" becomes "lab-pc:65536:7400". An IPv6
    // address without brackets is left alone, since its last colon does not mark a port.
    const struct {
        std::string typed, normalised;
    } cases[] = {
        {"lab-pc", "lab-pc:7400"},
        {" 192.168.1.10 ", "192.168.1.10:7400"},
        {"lab-pc:8000", "lab-pc:8000"},
        {"lab-pc:+8000", "lab-pc:+8000"},
        {"lab-pc:", "lab-pc::7400"},
        {"lab-pc:70000", "lab-pc:70000:7400"},
        {"lab-pc:65535", "lab-pc:65535"},
        {"lab-pc:65536", "lab-pc:65536:7400"},
        {"lab-pc:0", "lab-pc:0"},
        {"lab-pc:007400", "lab-pc:007400"},
        {"lab-pc:+", "lab-pc:+:7400"},
        {"lab-pc:-", "lab-pc:-:7400"},
        {"lab-pc:-80", "lab-pc:-80:7400"},
        {"lab-pc:++80", "lab-pc:++80:7400"},
        {"lab-pc:8o", "lab-pc:8o:7400"},
        {"[::1]", "[::1]:7400"},
        {"[fe80::2]:7401", "[fe80::2]:7401"},
        {"fe80::2", "fe80::2"},
        {"", ":7400"},
        {"\u3000lab-pc\u00a0\t\n", "lab-pc:7400"},
        {"\u2003\u200a", ":7400"},
        {"lab\u200bpc", "lab\u200bpc:7400"},  // zero width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_port(c.typed), c.normalised) << c.typed;
}

// No ill-formed byte is taken for a space (a lone A0 or 85 looks like one
// to a lax reader): only the spaces around the text go.
TEST(TrimUnicodeSpace, TheUtf8TableKeepsEveryByteOfTheText) {
    for (const auto& c : kiv::tables::utf8_cases()) {
        // A text with a plain space inside would rightly lose it in remove_unicode_space, so it
        // could not compare equal below.
        if (c.text.find(' ') != std::string::npos) continue;
        const std::string padded = "\u00a0 " + c.text + " \u3000";
        EXPECT_EQ(trim_unicode_space(padded), c.text) << c.what;
        EXPECT_EQ(remove_unicode_space(padded), c.text) << c.what;
        EXPECT_FALSE(holds_unicode_space(c.text)) << c.what;
    }
}

TEST(CheckAddress, AcceptsNormalisesOrRefuses) {
    // 253 characters is the longest host accepted; one more is refused.
    const std::string host253(253, 'a');
    const std::string host254(254, 'a');
    // A bad_address answers with the trimmed text and no port, so the user sees what was typed. A
    // this_computer answer carries the port, added or typed. The rows for this_computer cover
    // loopback and unspecified addresses; the name localhost counts only in lower case and on its
    // own.
    const struct {
        std::string typed;
        std::optional<CommandCode> code;  // none: accepted
        std::string answer;               // address or detail
    } cases[] = {
        {"", CommandCode::bad_address, ""},
        {"   ", CommandCode::bad_address, ""},
        {"\u2028 \u3000", CommandCode::bad_address, ""},
        {host253, std::nullopt, host253 + ":7400"},
        {host254, CommandCode::bad_address, host254},
        {" 192.168.1.10 x ", CommandCode::bad_address, "192.168.1.10 x"},
        {"lab pc", CommandCode::bad_address, "lab pc"},
        {"lab\u00a0pc", CommandCode::bad_address, "lab\u00a0pc"},
        {"lab-pc/console", CommandCode::bad_address, "lab-pc/console"},
        {"http://lab-pc", CommandCode::bad_address, "http://lab-pc"},
        {"localhost", CommandCode::this_computer, "localhost:7400"},
        {"localhost:7400", CommandCode::this_computer, "localhost:7400"},
        {"127.0.0.1", CommandCode::this_computer, "127.0.0.1:7400"},
        {"127.1.2.3:9000", CommandCode::this_computer, "127.1.2.3:9000"},
        {"0.0.0.0", CommandCode::this_computer, "0.0.0.0:7400"},
        {"[::1]", CommandCode::this_computer, "[::1]:7400"},
        {"[::]:7400", CommandCode::this_computer, "[::]:7400"},
        {"[[::1]]:80", CommandCode::this_computer, "[[::1]]:80"},
        {"LOCALHOST", std::nullopt, "LOCALHOST:7400"},
        {"localhost.localdomain", std::nullopt, "localhost.localdomain:7400"},
        {"127.1", std::nullopt, "127.1:7400"},  // not an IPv4 address to inet_pton
        {"192.168.1.10", std::nullopt, "192.168.1.10:7400"},
        {"[fe80::2]:7401", std::nullopt, "[fe80::2]:7401"},
        {"fe80::2", std::nullopt, "fe80::2"},
        {"lab-pc:+8000", std::nullopt, "lab-pc:+8000"},
        {"1.0.0.127", std::nullopt, "1.0.0.127:7400"},
    };
    for (const auto& c : cases) {
        const auto checked = check_address(c.typed);
        if (!c.code) {
            // The assertions stop the test before it reads a value or an error that the result
            // does not hold.
            ASSERT_TRUE(checked.has_value()) << c.typed << " gave " << code_name(checked.error().code);
            EXPECT_EQ(*checked, c.answer);
        } else {
            ASSERT_FALSE(checked.has_value()) << c.typed << " gave " << *checked;
            EXPECT_EQ(checked.error(), command_error(*c.code, c.answer)) << c.typed;
        }
    }
}

// Stricter than with_default_port: the port must be there and be plain digits, so "+80" is refused
// although "lab-pc:+8000" passes there. Brackets are required around IPv6, refused around IPv4,
// and gone from the parsed host. Port 0 is accepted.
TEST(SocketAddressText, ParsesOnlyIpAddressesWithPorts) {
    const struct {
        std::string text;
        std::optional<SocketAddress> parsed;
    } cases[] = {
        {"127.0.0.1:7400", SocketAddress{false, "127.0.0.1", 7400}},
        {"[::1]:1", SocketAddress{true, "::1", 1}},
        {"0.0.0.0:0", SocketAddress{false, "0.0.0.0", 0}},
        {"localhost:7400", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"127.1:80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.parsed) << c.text;
}

TEST(CommandErrorDetail, UsesTheWholeFailureChain) {
    const kiv::Error cause("could not reach the hub at 10.1.2.3:7400: connection refused", kiv::unreachable_kind);
    // Added context goes in front of the cause, joined by a colon and a space, and the kind given
    // to the cause still shows through the wrapping.
    const kiv::Error wrapped = cause.context("the hub's certificate does not match the lab it claims");
    EXPECT_TRUE(kiv::is_unreachable(wrapped));
    const auto error = command_error_from(CommandCode::unreachable, wrapped);
    EXPECT_EQ(error.detail,
              "the hub's certificate does not match the lab it claims: could not reach the hub at 10.1.2.3:7400: "
              "connection refused");
    // The kind decides, not the wording or the wrapping: an error made without it is not
    // unreachable after context is added either.
    EXPECT_FALSE(kiv::is_unreachable(kiv::Error("TLS handshake with the hub failed").context("probe")));
}

}  // namespace
}  // namespace kiv::console
