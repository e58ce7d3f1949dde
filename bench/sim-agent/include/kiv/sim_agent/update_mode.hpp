#pragma once

// How a simulated PC takes an agent update: the manifest's signature checked
// against the keys it trusts before anything else, then the package fetched
// from "/update/{sha256}" on a connection of its own, counted frame by frame
// and checked against the manifest's size and SHA-256.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/common/error.hpp"
#include "kiv/protocol/action.hpp"
#include "kiv/protocol/update_manifest.hpp"
#include "kiv/sim_agent/hub_link.hpp"

namespace kiv::sim_agent {

inline constexpr std::string_view update_not_trusted_text = "update is not signed by a trusted key";

// The manifest of a signed update command, or the ack's error text.
tl::expected<protocol::Manifest, std::string> check_update_command(
    std::span<const std::vector<std::uint8_t>> trusted_keys, const protocol::Action::Update& update);

struct UpdateDownload {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::optional<std::string> error;  // none: every byte arrived and matches the manifest
};

// Reads the package from an opened "/update/{sha256}" socket until the
// hub's close frame, hashing as it goes.
boost::asio::awaitable<UpdateDownload> receive_update(HubSocket& socket, const protocol::Manifest& manifest);

// 64 hex digits as 32 bytes, or none.
std::optional<std::vector<std::uint8_t>> update_key_from_hex(std::string_view hex);

}  // namespace kiv::sim_agent
