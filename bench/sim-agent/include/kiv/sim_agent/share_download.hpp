#pragma once

// Fetching one share as a PC does: a WebSocket on "/share/{id}" of the PC
// listener (TLS 1.3 with the PC's certificate, no Origin), binary frames
// whose bytes go to the offered files by their sizes, then a close frame.
// Each file is hashed as its bytes arrive and, when asked, written to a
// folder of the PC's own, named by its index; no more than one message is
// held at a time. The verdict compares what arrived with the offer.

#include <boost/asio/awaitable.hpp>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/sim_agent/hub_link.hpp"

namespace kiv::sim_agent {

// The hub's frames are never larger than this; a larger message ends the download.
inline constexpr std::size_t share_frame_max = 262'144;

// 32 lowercase hexadecimal digits: the only share ids that go into a
// request path or a folder name.
bool is_share_id(std::string_view text);

// Bytes of a download, handed out to the offered files in order by their
// sizes (an empty file gets none), each hashed with SHA-256 as it arrives
// and, with a folder, written to "<folder>/<index>".
class ReceivedFiles {
public:
    struct File {
        std::uint64_t size = 0;      // offered
        std::uint64_t received = 0;
        std::string sha256;          // set once every byte of it arrived
    };

    // The folder is made when the first file opens; none keeps nothing.
    ReceivedFiles(const std::vector<protocol::SharedFile>& offered, std::optional<std::filesystem::path> folder);
    ReceivedFiles(const ReceivedFiles&) = delete;
    ReceivedFiles& operator=(const ReceivedFiles&) = delete;
    ~ReceivedFiles();

    // Fails when the bytes go past the offered sizes or cannot be written.
    kiv::Status take(std::span<const std::uint8_t> bytes);

    bool complete() const { return current_ >= files_.size(); }
    std::uint64_t total_received() const { return total_; }
    const std::vector<File>& files() const { return files_; }

private:
    kiv::Status finish_empty_files();
    kiv::Status open_current();
    kiv::Status close_current();

    std::vector<File> files_;
    std::optional<std::filesystem::path> folder_;
    std::size_t current_ = 0;
    std::uint64_t total_ = 0;
    EVP_MD_CTX* hasher_ = nullptr;
    std::optional<std::ofstream> out_;
};

// How one download ended.
struct DownloadEnd {
    unsigned status = 0;                 // of the upgrade: 101, 403, 404, 429; 0 when it never got an answer
    bool first_frame = false;
    std::optional<unsigned> close_code;  // a close frame arrived (1005: without a code)
    std::optional<std::string> error;    // otherwise, why it ended
    bool cut = false;                    // the PC closed it itself after `stop_after` bytes
    std::uint64_t bytes = 0;
};

struct ShareRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string share_id;  // checked with is_share_id before it goes into the path
    std::optional<std::filesystem::path> folder;
    std::optional<std::uint64_t> stop_after;       // close after this many bytes
    std::chrono::milliseconds hold_after_first{0};  // stop reading this long after the first frame
};

struct DownloadHooks {
    std::function<void(unsigned status, const std::optional<std::string>& error)> requested;
    std::function<void()> first_frame;
    std::function<void(const DownloadEnd&)> ended;
};

// Runs one download on the socket's executor. `files` takes the bytes.
boost::asio::awaitable<DownloadEnd> download_share(std::shared_ptr<HubSocket> socket, const ShareRequest& request,
                                                   ReceivedFiles& files, HandshakeGate* gate,
                                                   const DownloadHooks& hooks);

struct FilesVerdict {
    bool ok = false;
    std::optional<std::string> error;  // when not ok: the agent's text
    bool operator==(const FilesVerdict&) const = default;
};

inline constexpr std::string_view stopped_arriving_text = "the files stopped arriving";

// Every size and SHA-256 as offered and a close frame: ok. A file that
// arrived whole with another SHA-256: "{name} arrived damaged" (the first
// such file). Anything short of that: "the files stopped arriving".
FilesVerdict judge_download(const std::vector<protocol::SharedFile>& offered, const ReceivedFiles& files,
                            const DownloadEnd& end);

}  // namespace kiv::sim_agent
