#pragma once

// A PC fetching a share's files over its own connection: which files it may
// fetch now, and the stream that sends them, one file after the other, in
// frames of at most 256 KiB, then an empty close frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/net/websocket.hpp"

namespace kiv::hub {

inline constexpr std::size_t download_frame_max = 262'144;
inline constexpr std::chrono::milliseconds share_download_limit{600'000};

struct DownloadFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    bool operator==(const DownloadFile&) const = default;
};

// The share's files, in offer order, when the share is uploaded and the PC
// is one of its targets still "sending"; none otherwise. The id is only a
// key here: the paths come from the stored share.
std::optional<std::vector<DownloadFile>> share_files_for_device(Hub& hub, std::string_view share_id,
                                                                const std::string& device_id);

// Waits for the slot's turn, then sends every file; `limit` runs from the
// turn. Every way out gives the slot back.
boost::asio::awaitable<void> share_download_session(std::shared_ptr<Hub> hub, std::shared_ptr<WebSocket> ws,
                                                    std::string device_id, std::string share_id,
                                                    std::vector<DownloadFile> files, DownloadSlot slot,
                                                    std::chrono::milliseconds limit = share_download_limit);

}  // namespace kiv::hub
