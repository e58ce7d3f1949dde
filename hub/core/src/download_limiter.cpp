/*
 * Limits downloads in two stages. take_download_slot counts a place for the PC at once or refuses,
 * then acquire_download_slot waits for the PC's single turn and for a global one. Copies of a slot
 * share one Place, which returns its permits and its count on release or when the last holder
 * goes. The Place mutex and the limiter mutex are never held together here.
 */
#include "kiv/hub/core/download_limiter.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::hub {

namespace asio = boost::asio;

struct DownloadSlot::Place {
    std::shared_ptr<DownloadLimiter> limiter;
    std::string device_id;
    // Shared ownership keeps this semaphore usable by a waiter even after the PC's map entry is
    // erased.
    std::shared_ptr<Semaphore> one;
    std::shared_ptr<Semaphore> global;

    std::mutex mutex;
    // Set once and never cleared; it makes give_back idempotent and tells a waiting acquire that
    // its place is gone.
    bool released = false;
    SemaphorePermit pc_turn;
    SemaphorePermit global_turn;

    ~Place() { give_back(); }

    // Permits are moved out under the mutex but released after it. A second call stops at the
    // flag, so the count drops once per place.
    void give_back() {
        SemaphorePermit pc, all;
        {
            std::lock_guard lock(mutex);
            if (released) return;
            released = true;
            pc = std::move(pc_turn);
            all = std::move(global_turn);
        }
        // Both permits go back together, before the count drops.
        all.release();
        pc.release();
        std::lock_guard lock(limiter->mutex);
        auto it = limiter->per_pc.find(device_id);
        if (it == limiter->per_pc.end()) return;
        if (it->second.count > 0) --it->second.count;
        // Dropping idle entries keeps the map from growing with each PC seen; the next take
        // creates a fresh semaphore.
        if (it->second.count == 0) limiter->per_pc.erase(it);
    }
};

const std::string& DownloadSlot::device_id() const { return place_->device_id; }

bool DownloadSlot::has_turn() const {
    std::lock_guard lock(place_->mutex);
    return static_cast<bool>(place_->pc_turn) && static_cast<bool>(place_->global_turn);
}

void DownloadSlot::release() {
    if (place_) place_->give_back();
}

std::optional<DownloadSlot> take_download_slot(std::shared_ptr<DownloadLimiter> limiter,
                                               std::string_view device_id) {
    std::shared_ptr<Semaphore> one;
    {
        std::lock_guard lock(limiter->mutex);
        auto [it, added] = limiter->per_pc.try_emplace(std::string(device_id));
        if (added) it->second.one = Semaphore::make(1);
        // Places still waiting for a turn count too, so this bounds the queue per PC, not just
        // running transfers.
        if (it->second.count >= downloads_per_pc) return std::nullopt;
        ++it->second.count;
        one = it->second.one;
    }
    auto place = std::make_shared<DownloadSlot::Place>();
    // Must come before the next line, which moves the limiter pointer away.
    place->global = limiter->global;
    place->limiter = std::move(limiter);
    place->device_id = std::string(device_id);
    place->one = std::move(one);
    return DownloadSlot(std::move(place));
}

asio::awaitable<Status> acquire_download_slot(DownloadSlot slot) {
    auto place = slot.place_;
    bool given_back = false;
    {
        std::lock_guard lock(place->mutex);
        given_back = place->released;
    }
    if (given_back) co_return fail("the download's place was given back");
    // The PC's turn comes first, so a second download for a busy PC waits without occupying a
    // global permit.
    auto [pc_ec, pc] = co_await place->one->async_acquire(asio::as_tuple(asio::use_awaitable));
    if (pc_ec || !pc) {
        place->give_back();
        co_return fail("no turn for the PC: " + pc_ec.message());
    }
    auto [all_ec, all] = co_await place->global->async_acquire(asio::as_tuple(asio::use_awaitable));
    if (all_ec || !all) {
        pc.release();
        place->give_back();
        co_return fail("no turn among all PCs: " + all_ec.message());
    }
    {
        // A release may have run during either wait. Checking the flag and storing the permits
        // under one lock means either give_back finds them or they are returned below.
        std::lock_guard lock(place->mutex);
        given_back = place->released;
        if (!given_back) {
            place->pc_turn = std::move(pc);
            place->global_turn = std::move(all);
        }
    }
    if (!given_back) co_return ok();
    // Given back while it waited: the permits go straight back.
    all.release();
    pc.release();
    co_return fail("the download's place was given back");
}

std::size_t download_slots_of(DownloadLimiter& limiter, std::string_view device_id) {
    std::lock_guard lock(limiter.mutex);
    auto it = limiter.per_pc.find(std::string(device_id));
    return it == limiter.per_pc.end() ? 0 : it->second.count;
}

}  // namespace kiv::hub
