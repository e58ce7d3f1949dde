#pragma once

// What a user typed as a lab's address, turned into host:port. Both rules are
// pure: no name is resolved and no file is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <kiv/console/command_error.hpp>

namespace kiv::console {

inline constexpr std::uint16_t default_port = 7400;

// An IP socket address: an IPv4 address with a port, or an IPv6 address in
// brackets with a port. Host names are not socket addresses.
struct SocketAddress {
    bool v6 = false;
    std::string host;  // without brackets
    std::uint16_t port = 0;

    std::string text() const;  // 1.2.3.4:5 or [::1]:5
    bool operator==(const SocketAddress&) const = default;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Leading and trailing Unicode white space removed (the White_Space set).
std::string_view trim_unicode_space(std::string_view text);
bool holds_unicode_space(std::string_view text);
// The text with every White_Space code point removed, wherever it stands.
std::string remove_unicode_space(std::string_view text);

// The trimmed text, with ":7400" added unless it already ends in a port.
std::string with_default_port(std::string_view text);

// The normalised address, or bad_address / this_computer.
tl::expected<std::string, CommandError> check_address(std::string_view text);

}  // namespace kiv::console
