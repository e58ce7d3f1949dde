#pragma once

// Places in a DownloadLimiter: a PC lines up at most four downloads of one
// kind, sends one of them at a time, and the limiter's global permits bound
// how many send at once over all PCs. A place is taken before the WebSocket
// upgrade and given back when its download ends, however it ends.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/async/semaphore.hpp"

namespace kiv::hub {

inline constexpr std::size_t downloads_per_pc = 4;

// Concurrent downloads of one route: global permits and one per PC.
struct DownloadLimiter {
    std::shared_ptr<Semaphore> global;
    struct PerPc {
        std::shared_ptr<Semaphore> one;
        std::size_t count = 0;
    };
    std::mutex mutex;
    std::map<std::string, PerPc> per_pc;
};

std::unique_ptr<DownloadLimiter> new_download_limiter(std::size_t global_permits = 8);

// A PC's place in one limiter. Copies share the one place, so it can ride in
// a copyable callback; the place and any permits it holds are given back
// when the last copy goes, or at once by release().
class DownloadSlot {
public:
    const std::string& device_id() const;
    // Both permits held: the download may send.
    bool has_turn() const;
    // Gives the place back now; later calls, and the last copy's end, do
    // nothing more.
    void release();

    struct Place;

private:
    friend std::optional<DownloadSlot> take_download_slot(std::shared_ptr<DownloadLimiter> limiter,
                                                          std::string_view device_id);
    friend boost::asio::awaitable<Status> acquire_download_slot(DownloadSlot slot);
    explicit DownloadSlot(std::shared_ptr<Place> place) : place_(std::move(place)) {}
    std::shared_ptr<Place> place_;
};

// Never waits. None when the PC already holds four places in this limiter.
// The slot keeps the limiter alive; a limiter owned by the Hub is passed as
// a pointer that shares the Hub's ownership.
std::optional<DownloadSlot> take_download_slot(std::shared_ptr<DownloadLimiter> limiter,
                                               std::string_view device_id);

// Waits for the PC's turn, then for a global one, holding the PC's while it
// waits. A wait that ends without a permit (cancelled) gives the place back
// and fails; no permit is lost.
boost::asio::awaitable<Status> acquire_download_slot(DownloadSlot slot);

// The PC's count of places in the limiter; 0 when it has no entry.
std::size_t download_slots_of(DownloadLimiter& limiter, std::string_view device_id);

}  // namespace kiv::hub
