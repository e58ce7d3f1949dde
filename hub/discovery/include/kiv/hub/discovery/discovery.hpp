#pragma once

// The hub's mDNS/DNS-SD announcement through the system's Avahi daemon, so
// that student PCs find the hub without being told its address.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kiv/common/error.hpp"

namespace kiv::hub {

inline constexpr std::string_view mdns_service_type = "_talvek-kiv._tcp";
// Longest DNS label: Avahi refuses a longer instance name.
inline constexpr std::size_t mdns_instance_max = 63;
// Longest lab name carried in the TXT `lab` entry.
inline constexpr std::size_t mdns_lab_entry_max = 200;

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes);

// The service the hub registers for its PC listener.
struct ServiceRecord {
    // "{lab name} ({fp6})": at most 63 bytes, and short enough in Avahi's
    // escaped form that Avahi answers queries for it.
    std::string instance_name;
    std::string host_name;         // "talvek-kiv-{fp6}.local."
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "v=1", "lab=...", "ca=..." in this order

    // Instance name, ".", service type and ".local.".
    std::string full_name() const;
};

// `lab_fingerprint` is the lab authority's fingerprint in lowercase hex (at
// least 16 digits are used). A lab name that is not valid UTF-8 has its bad
// bytes replaced and control characters dropped, since D-Bus only carries
// valid text.
Result<ServiceRecord> build_service_record(std::string_view lab_name, std::string_view lab_fingerprint,
                                           std::uint16_t port);

// An address published for the record's host name; interface 0 means every
// interface.
struct HostAddress {
    boost::asio::ip::address address;
    unsigned interface_index = 0;
    bool operator==(const HostAddress&) const = default;
};

// The addresses PCs should reach a listener bound to `listener` on: that
// address alone, or for a wildcard every non-loopback address of the
// interfaces that are up (IPv4 only for 0.0.0.0). Read afresh at each call.
std::vector<HostAddress> host_addresses_for(const boost::asio::ip::address& listener);

// A live registration: its own Avahi client on its own thread. Dropping it
// withdraws the service (unregister, then shut the responder down); it must
// never be dropped on the responder's thread, and nothing on that thread owns
// one.
class Announcement {
public:
    static Result<Announcement> start(ServiceRecord record, std::vector<HostAddress> host_addresses,
                                      boost::asio::ip::tcp::endpoint address);

    Announcement(Announcement&& other) noexcept;
    Announcement& operator=(Announcement&& other) noexcept;
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
    ~Announcement();

    const boost::asio::ip::tcp::endpoint& address() const { return address_; }
    // The registered full name; after a name collision, the alternative one.
    std::string full_name() const;

private:
    class Responder;
    Announcement(std::unique_ptr<Responder> responder, boost::asio::ip::tcp::endpoint address);
    void withdraw();

    std::unique_ptr<Responder> responder_;
    boost::asio::ip::tcp::endpoint address_;
};

// The hub's announcement and the "announcement lock" that serialises
// announcing, re-announcing and withdrawing.
class AnnouncementSlot {
public:
    AnnouncementSlot() = default;
    AnnouncementSlot(const AnnouncementSlot&) = delete;
    AnnouncementSlot& operator=(const AnnouncementSlot&) = delete;

    // The announced PC-listener address, for re-announcing after a rename;
    // none when nothing is announced.
    std::optional<boost::asio::ip::tcp::endpoint> announced_address() const;
    std::optional<std::string> announced_name() const;
    // Drops the announcement, if any.
    void withdraw();

private:
    friend void announce(AnnouncementSlot& slot, const std::function<std::string()>& read_lab_name,
                         std::string_view lab_fingerprint, const boost::asio::ip::tcp::endpoint& address);

    mutable std::mutex announcement_lock_;
    std::optional<Announcement> announcement_;
};

// (Re)announces the hub for its PC listener at `address`: drops the current
// announcement, then registers anew unless `address` is loopback. Failures
// are logged and leave the slot empty; the hub runs on. The lab name is read
// with the lock held, so concurrent renames announce the latest name last.
void announce(AnnouncementSlot& slot, const std::function<std::string()>& read_lab_name,
              std::string_view lab_fingerprint, const boost::asio::ip::tcp::endpoint& address);
void announce(AnnouncementSlot& slot, std::string_view lab_name, std::string_view lab_fingerprint,
              const boost::asio::ip::tcp::endpoint& address);

}  // namespace kiv::hub
