#pragma once

// Learns which lab answers at an address without trusting anything before:
// a first handshake records the chain the hub presents and takes its last
// certificate as the lab's authority; a second one proves that the hub's own
// certificate chains to that authority for "talvek-kiv-hub". No application
// data is sent, and nothing is logged: callers word and log the outcome.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>

#include "kiv/bridge/connect_hub.hpp"
#include "kiv/bridge/probed_lab.hpp"
#include "kiv/common/error.hpp"

namespace kiv::bridge {

inline constexpr std::string_view not_a_lab_text =
    "the hub did not present a lab certificate (is this a Talvek Kiv hub with --console-tls?)";
inline constexpr std::string_view other_authority_text = "the hub's certificate does not match the lab it claims";

// PEM with "\r\n" after every line, the marker lines included, so the pins
// file keeps one exact text per authority.
std::string crlf_certificate_pem(std::span<const std::uint8_t> der);

boost::asio::awaitable<kiv::Result<ProbedLab>> probe_hub(std::string address, HubLimits limits = {});

}  // namespace kiv::bridge
