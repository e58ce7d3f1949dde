#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace kiv::hub {

// "192.0.2.7:7401" or "[fe80::2]:7401", as peers appear in log fields.
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const auto host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

}  // namespace kiv::hub
