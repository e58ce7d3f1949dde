/*
 * Caps the slots one address may hold at once. `take` raises the address's count under the mutex
 * and returns a slot that holds the map; releasing or destroying the slot lowers the count. An
 * entry stays only while its count is above zero, so past addresses take no room.
 */
#include "kiv/hub/net/address_slot.hpp"

namespace kiv::hub {

bool is_loopback_address(const boost::asio::ip::address& peer) {
    if (peer.is_v4()) return (peer.to_v4().to_uint() >> 24) == 127;
    return peer.to_v6() == boost::asio::ip::address_v6::loopback();
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::move(other.map_);
        limit_ = other.limit_;
        peer_ = other.peer_;
    }
    return *this;
}

AddressSlot::~AddressSlot() { release(); }

void AddressSlot::release() {
    // Emptying `map_` first makes a second release do nothing, so one slot never gives back twice.
    if (auto map = std::move(map_)) map->give_back(peer_);
}

std::optional<AddressSlot> AddressSlotMap::take(std::size_t limit, const boost::asio::ip::address& peer) {
    if (is_loopback_address(peer)) {
        // Counts nothing: a private map of its own, where release finds no entry.
        return AddressSlot(AddressSlotMap::make(), limit, peer);
    }
    std::lock_guard lock(mutex_);
    auto& count = counts_[peer];
    if (count < limit) {
        ++count;
        return AddressSlot(shared_from_this(), limit, peer);
    }
    // `counts_[peer]` inserts a zero for an unknown address; with a limit of 0 that entry would
    // otherwise stay.
    if (count == 0) counts_.erase(peer);
    return std::nullopt;
}

void AddressSlotMap::give_back(const boost::asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(peer);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
}

std::size_t AddressSlotMap::count(const boost::asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(peer);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t AddressSlotMap::size() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
}

}  // namespace kiv::hub
