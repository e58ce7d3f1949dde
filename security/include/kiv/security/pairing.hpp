#pragma once

// The pairing key exchange: symmetric SPAKE2 over the Ed25519 group with the
// 6-digit code as password, byte for byte what the agents (python3-spake2
// compatible) compute, and the tags that bind pairing payloads to it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/common/error.hpp"

namespace kiv::security {

inline constexpr std::string_view pairing_identity = "talvek-kiv/control/pairing/v1";
inline constexpr std::string_view ca_certificate_label = "hub:ca-certificate";
inline constexpr std::string_view certificate_request_label = "agent:certificate-request";
inline constexpr std::string_view issued_certificate_label = "hub:issued-certificate";

inline constexpr std::size_t pairing_message_size = 33;
inline constexpr std::uint8_t pairing_side_symmetric = 0x53;

using PairingMessage = std::array<std::uint8_t, pairing_message_size>;
using PairingTag = std::array<std::uint8_t, 32>;

// Both are secret; they are wiped when dropped.
struct PairingKeys {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> context{};

    PairingKeys() = default;
    PairingKeys(const PairingKeys&) = default;
    PairingKeys& operator=(const PairingKeys&) = default;
    ~PairingKeys();
};

// One attempt's secret state. Move-only and consumed by pairing_finish.
class PairingExchange {
public:
    PairingExchange(PairingExchange&& other) noexcept;
    PairingExchange& operator=(PairingExchange&& other) noexcept;
    PairingExchange(const PairingExchange&) = delete;
    PairingExchange& operator=(const PairingExchange&) = delete;
    ~PairingExchange();

    const PairingMessage& message() const { return message_; }

private:
    PairingExchange() = default;
    void wipe();

    bool live_ = false;
    std::array<std::uint8_t, 32> secret_{};          // x, reduced mod L
    std::array<std::uint8_t, 32> password_point_{};  // pw·S
    std::array<std::uint8_t, 32> password_hash_{};   // SHA-256(code)
    PairingMessage message_{};

    friend std::pair<PairingExchange, PairingMessage> pairing_start_with(
        std::string_view code, std::span<const std::uint8_t, 64> random);
    friend kiv::Result<PairingKeys> pairing_finish(PairingExchange&& state, std::span<const std::uint8_t> peer);
};

std::pair<PairingExchange, PairingMessage> pairing_start(std::string_view code);

// Same as pairing_start with the 64 random bytes given; known-answer tests
// feed fixed ones.
std::pair<PairingExchange, PairingMessage> pairing_start_with(std::string_view code,
                                                              std::span<const std::uint8_t, 64> random);

// Checks, in order: length, side byte, valid point, our own message
// reflected, then a degenerate shared point. Each fails with a Pairing error.
kiv::Result<PairingKeys> pairing_finish(PairingExchange&& state, std::span<const std::uint8_t> peer);

PairingTag pairing_tag(const PairingKeys& keys, std::string_view label, std::span<const std::uint8_t> payload);

// Constant-time; a tag of any length other than 32 fails before comparing.
// Fails with CodeMismatch.
kiv::Status verify_pairing_tag(const PairingKeys& keys, std::string_view label,
                               std::span<const std::uint8_t> payload, std::span<const std::uint8_t> received);

// The building blocks, exposed for the known-answer tests.
namespace spake2 {
// The code's scalar, 32 bytes little-endian.
std::array<std::uint8_t, 32> password_scalar(std::string_view code);
// The symmetric mode's fixed point S.
const std::array<std::uint8_t, 32>& symmetric_point();
}  // namespace spake2

}  // namespace kiv::security
