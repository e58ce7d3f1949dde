/*
 * Parses and checks the lab address a user types. check_address trims the text, refuses what can't
 * be an address, adds the default port where none is given and turns away hosts that mean this
 * computer. Spaces are recognised as Unicode code points, with ill-formed bytes kept as ordinary
 * characters. Two port readers exist because parse_socket_address is stricter than the test for
 * whether a port was typed.
 */
#include <kiv/console/lab_address.hpp>

#include <arpa/inet.h>

#include <array>

#include <kiv/common/utf8.hpp>

namespace kiv::console {
namespace {

// One code point at text[pos]; an ill-formed byte is taken on its own as
// U+FFFD, which is no space, so nothing loops or reads past the end.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto step = kiv::decode_utf8(text, pos);
    // The length is at least 1 for an ill-formed byte, which is what keeps the scanning loops
    // moving.
    length = step.valid ? step.length : 1;
    return step.valid ? step.scalar : U'\uFFFD';
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The start of the code point that ends just before `end`.
std::size_t last_start(std::string_view text, std::size_t end) {
    // end must be greater than 0. The loop steps back over continuation bytes (10xxxxxx) and looks
    // at no more than four bytes, the longest UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

// An optional single "+", then one or more ASCII digits worth at most 65535.
bool is_valid_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value stays below 655360 before the test and a long run of
        // digits can't overflow it. Leading zeros are fine at any length.
        if (value > 65535) return false;
    }
    return true;
}

std::optional<std::uint16_t> parse_plain_port(std::string_view text) {
    // Unlike is_valid_port this takes no sign and at most five characters. Five digits reach 99999
    // at most, so one range check after the loop is enough.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool names_this_computer(std::string_view host) {
    if (host == "localhost") return true;
    // inet_pton needs a NUL-terminated string, which a view does not promise.
    const std::string text(host);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        const bool any = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
        return bytes[0] == 127 || any;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        bool all_zero_but_last = true;
        for (std::size_t i = 0; i < 15; ++i) all_zero_but_last = all_zero_but_last && bytes[i] == 0;
        // Fifteen zero bytes followed by 0 or 1 are "::" and "::1", however they were written.
        return all_zero_but_last && (bytes[15] == 0 || bytes[15] == 1);
    }
    return false;
}

}  // namespace

std::string remove_unicode_space(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        const char32_t c = decode_at(text, pos, length);
        // Copies the source bytes, not the decoded character, so an ill-formed byte is kept as it
        // was.
        if (!is_unicode_space(c)) kept.append(text.substr(pos, length));
        pos += length;
    }
    return kept;
}

std::string SocketAddress::text() const {
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:80" gives
    // "[::1]" and 80.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_plain_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::array<unsigned char, 16> bytes{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
        return SocketAddress{true, inner, *port};
    }
    const std::string plain(host);
    // A host without brackets must be IPv4 in digits. Names such as "lab:80" are refused here, and
    // with_default_port handles them itself.
    if (inet_pton(AF_INET, plain.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddress{false, plain, *port};
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 1;
        if (!is_unicode_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = last_start(text, end);
        std::size_t length = 1;
        const char32_t c = decode_at(text, start, length);
        // The code point must end exactly at end. In a space followed by a stray 0x80, last_start
        // goes back to the space, but its length of 1 stops short of end, so the stray byte stays
        // and trimming stops.
        if (start + length != end || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool holds_unicode_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        if (is_unicode_space(decode_at(text, pos, length))) return true;
        pos += length;
    }
    return false;
}

std::string with_default_port(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (parse_socket_address(trimmed)) return std::string(trimmed);
    const auto colon = trimmed.rfind(':');
    // Covers host names with a port: "lab:80" is returned unchanged, while "lab" gets the default
    // port.
    if (colon != std::string_view::npos && is_valid_port(trimmed.substr(colon + 1))) return std::string(trimmed);
    return std::string(trimmed) + ":" + std::to_string(default_port);
}

tl::expected<std::string, CommandError> check_address(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    // The limit counts bytes of the trimmed text before a port is added, so the returned address
    // can be longer than 253.
    if (trimmed.empty() || trimmed.size() > 253 || holds_unicode_space(trimmed) ||
        trimmed.find('/') != std::string_view::npos) {
        return tl::unexpected(command_error(CommandCode::bad_address, trimmed));
    }
    std::string address = with_default_port(trimmed);
    std::string_view host = address;
    // Strips port and brackets to get the bare host. "[::1]" first becomes "[::1]:" plus the
    // default port, is cut at the last colon, loses its brackets and is then refused as "::1".
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (names_this_computer(host)) return tl::unexpected(command_error_from(CommandCode::this_computer, address));
    return address;
}

}  // namespace kiv::console
