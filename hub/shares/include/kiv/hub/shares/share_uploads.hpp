#pragma once

// Upload frames: the pieces of a share's files, taken in file order and, in
// a file, in byte order. A piece is checked under the shares lock, written
// and hashed on the blocking pool without it, and booked under it again.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

inline constexpr std::uint8_t upload_frame_kind = 0x55;

// Never answered; a refused frame is logged and dropped.
boost::asio::awaitable<void> receive_upload_piece(std::shared_ptr<Hub> hub, std::uint64_t console_id,
                                                  std::span<const std::uint8_t> frame);

// Tells every target still "sending" to fetch the files; a PC that cannot
// be told fails with "PC disconnected". Then publishes the share.
void offer_uploaded_files(Hub& hub, const std::string& share_id);

}  // namespace kiv::hub
