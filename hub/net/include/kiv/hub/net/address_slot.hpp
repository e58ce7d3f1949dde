#pragma once

// Connections counted per peer IP address, with a limit. A slot is given back
// when it is dropped. Loopback peers are never counted.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace kiv::hub {

class AddressSlotMap;

class AddressSlot {
public:
    AddressSlot(AddressSlot&& other) noexcept = default;
    AddressSlot& operator=(AddressSlot&& other) noexcept;
    ~AddressSlot();

    const boost::asio::ip::address& peer() const { return peer_; }
    std::size_t limit() const { return limit_; }

private:
    friend class AddressSlotMap;
    AddressSlot(std::shared_ptr<AddressSlotMap> map, std::size_t limit, boost::asio::ip::address peer)
        : map_(std::move(map)), limit_(limit), peer_(peer) {}
    void release();

    std::shared_ptr<AddressSlotMap> map_;
    std::size_t limit_;
    boost::asio::ip::address peer_;
};

class AddressSlotMap : public std::enable_shared_from_this<AddressSlotMap> {
public:
    static std::shared_ptr<AddressSlotMap> make() { return std::shared_ptr<AddressSlotMap>(new AddressSlotMap()); }

    // None when the peer already holds `limit` slots.
    std::optional<AddressSlot> take(std::size_t limit, const boost::asio::ip::address& peer);

    std::size_t count(const boost::asio::ip::address& peer) const;
    std::size_t size() const;

private:
    friend class AddressSlot;
    AddressSlotMap() = default;
    void give_back(const boost::asio::ip::address& peer);

    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, std::size_t> counts_;
};

inline std::optional<AddressSlot> take_address_slot(AddressSlotMap& map, std::size_t limit,
                                                    const boost::asio::ip::address& peer) {
    return map.take(limit, peer);
}

// 127/8 or exactly ::1 (a v4-mapped address is not loopback here).
bool is_loopback_address(const boost::asio::ip::address& peer);

}  // namespace kiv::hub
