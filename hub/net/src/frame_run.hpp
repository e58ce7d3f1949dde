#pragma once

// A run of messages as the bytes of server frames (final, unmasked, text or
// binary), ready for one write: headers and small messages copied into one
// block, large messages referenced where they lie. Few buffers keep a TLS
// stream to few records and a socket to few sends.

#include <cstdint>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub {

struct FramedRun {
    std::vector<std::uint8_t> block;
    // Valid while `block` and the run's frames live.
    std::vector<boost::asio::const_buffer> buffers;
};

FramedRun frame_run(const std::vector<OutFrame>& frames);

}  // namespace kiv::hub
