/*
 * Turns a lab name, a fingerprint and a listener address into a DNS-SD record and keeps it
 * registered with Avahi while an AnnouncementSlot holds it. Under the slot's lock, announce()
 * drops the old registration, builds the record, gathers the host addresses and starts a
 * Responder, which owns the Avahi client, its poll thread and one entry group. A collision found
 * later on the network is handled on that poll thread by renaming and registering again, so the
 * record and the group are shared between threads under the poll lock. Withdrawal frees the group
 * first, then stops the thread, then frees the client and the poll.
 */
#include "kiv/hub/discovery/discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "kiv/common/log.hpp"
#include "kiv/common/utf8.hpp"

namespace kiv::hub {
namespace {

namespace ip = boost::asio::ip;

const log::Logger& discovery_log() {
    static const log::Logger logger{"kiv_hub::discovery"};
    return logger;
}

const log::Logger& hub_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// Called by announce() on the caller's thread and by the group callback on the poll thread.
void warn_not_announced(std::string_view reason) {
    std::string message = "could not announce the hub on the LAN (";
    message.append(reason);
    message.append("); PCs need --hub <address>");
    hub_log().warn(message);
}

// A registration that keeps colliding is given up rather than renamed forever.
constexpr int max_renames = 32;

// Three bytes long, so each replaced byte makes the cleaned name two bytes longer than the raw
// one.
constexpr std::string_view replacement_character = "\xef\xbf\xbd";

// Consumes the name from the front. An ill-formed sequence advances by one byte only, so a
// character broken off after two bytes (e1 9e) yields two replacements.
std::string clean_lab_name(std::string_view name) {
    std::string clean;
    clean.reserve(name.size());
    while (!name.empty()) {
        // Each ill-formed byte becomes one U+FFFD.
        const auto step = kiv::decode_utf8(name, 0);
        if (!step.valid) {
            clean.append(replacement_character);
            name.remove_prefix(1);
            continue;
        }
        const char32_t code_point = step.scalar;
        // Tested on the decoded code point, not on bytes: c2 85 is the control U+0085 and goes,
        // while e1 9e 80 stays although its last two bytes lie in the same range.
        bool control = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
        if (!control) clean.append(name.substr(0, step.length));
        name.remove_prefix(step.length);
    }
    return clean;
}

// Avahi reads the name asked for in a query into 256 bytes of its escaped
// text form, so an instance whose full name escapes longer registers and is
// browsable, yet no query for it is ever answered: the hub is never resolved.
// The type and domain take "._talvek-kiv._tcp.local" (23) of it.
constexpr std::size_t escaped_instance_max = 255 - 23;

// Length of `label` as Avahi escapes it: \. and \\, letters, digits, '-'
// and '_' as they are, every other byte as \DDD.
std::size_t escaped_length(std::string_view label) {
    // For example " (3fa2c9)" is 9 bytes but counts 4 + 4 + 6 + 4 = 18.
    std::size_t length = 0;
    for (char c : label) {
        if (c == '.' || c == '\\') {
            length += 2;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            length += 1;
        } else {
            length += 4;
        }
    }
    return length;
}

// Whole characters of `text` within both limits.
std::string_view cut_to_fit(std::string_view text, std::size_t max_bytes, std::size_t max_escaped) {
    // The byte limit comes first, then whole characters go from the end until the escaped form
    // fits. Thirty three-byte letters with limits 54 and 214: the first cut leaves 54 bytes, 216
    // escaped, so one more letter goes and 51 bytes, 204 escaped, remain.
    text = cut_at_character(text, max_bytes);
    while (!text.empty() && escaped_length(text) > max_escaped) text = cut_at_character(text, text.size() - 1);
    return text;
}

bool is_lowercase_hex(std::string_view text) {
    // True for empty text too, so the length has to be checked separately.
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_loopback(const ip::address& address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == ip::address_v6::loopback();
}

// An IPv4-mapped IPv6 address is published as the IPv4 address it carries.
ip::address unmapped(const ip::address& address) {
    // The is_v6() test must come first, because to_v6() throws on an IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// Yields nothing for an interface without an address and for families other than IPv4 and IPv6,
// such as link-layer entries; the caller skips those.
std::optional<ip::address> address_of(const sockaddr* socket_address) {
    if (socket_address == nullptr) return std::nullopt;
    if (socket_address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(socket_address);
        // The socket structure holds network byte order, while address_v4 takes a host-order
        // integer.
        return ip::address_v4(ntohl(v4->sin_addr.s_addr));
    }
    if (socket_address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
        ip::address_v6::bytes_type bytes;
        // The scope id is not copied, so the text later given to avahi_address_parse has no "%"
        // suffix; the interface travels separately as an index.
        std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

// One entry per address, so an interface can appear several times. `up` is recorded rather than
// filtered on, because the lookup for a specific listener address also accepts interfaces that are
// down.
struct InterfaceAddress {
    ip::address address;
    unsigned index;
    bool up;
};

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    // With an empty list a specific listener is still published, on interface 0, but a wildcard
    // listener gets no addresses.
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto address = address_of(entry->ifa_addr);
        if (!address) continue;
        found.push_back(InterfaceAddress{*address, ::if_nametoindex(entry->ifa_name), (entry->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out; the size check above keeps that index in range. With
    // 199 letters, then c3 a9, and a limit of 200, text[200] is a9, so `end` steps back to 199 and
    // the whole character goes.
    std::size_t end = max_bytes;
    // Back to the start of the character byte `end` is in: at most three
    // continuation bytes in valid text; stray ones beyond that are cut as bytes.
    for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++step) --end;
    // Still on a continuation byte, so there is no character start to respect: five 0x80 bytes cut
    // at 3 walk back to 0 and are then cut at 3 after all.
    if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = max_bytes;
    return text.substr(0, end);
}

// The instance name goes in unescaped, so the dot of "Lab 2.1" looks like a label separator in the
// result.
std::string ServiceRecord::full_name() const {
    std::string name = instance_name;
    name.push_back('.');
    name.append(mdns_service_type);
    name.append(".local.");
    return name;
}

Result<ServiceRecord> build_service_record(std::string_view lab_name, std::string_view lab_fingerprint,
                                           std::uint16_t port) {
    // The 16-digit minimum also keeps both substr() calls on the fingerprint within range.
    if (lab_fingerprint.size() < 16 || !is_lowercase_hex(lab_fingerprint))
        return fail("the lab fingerprint is not lowercase hex");
    const std::string name = clean_lab_name(lab_name);
    const std::string_view fp6 = lab_fingerprint.substr(0, 6);
    const std::string suffix = " (" + std::string(fp6) + ")";

    ServiceRecord record;
    // Only the lab name is shortened, never the suffix. The suffix takes 9 bytes and 18 escaped,
    // which leaves 63 - 9 = 54 bytes and 232 - 18 = 214 escaped for the name.
    record.instance_name =
        std::string(cut_to_fit(name, mdns_instance_max - suffix.size(), escaped_instance_max - escaped_length(suffix))) +
        suffix;
    // Built from the fingerprint alone, so renaming the lab keeps the host name.
    record.host_name = "talvek-kiv-" + std::string(fp6) + ".local.";
    record.port = port;
    // Cut from the full cleaned name, not from the shortened instance name. With "lab=" the entry
    // is at most 204 bytes, below the 255 a TXT string can hold.
    record.txt = {"v=1", "lab=" + std::string(cut_at_character(name, mdns_lab_entry_max)),
                  "ca=" + std::string(lab_fingerprint.substr(0, 16))};
    return record;
}

std::vector<HostAddress> host_addresses_for(const ip::address& listener_address) {
    const ip::address listener = unmapped(listener_address);
    const auto interfaces = interface_addresses();
    std::vector<HostAddress> addresses;
    if (!listener.is_unspecified()) {
        // Stays 0, meaning every interface, when no interface holds the address; the address is
        // published all the same.
        unsigned index = 0;
        for (const auto& entry : interfaces)
            if (entry.address == listener) index = entry.index;
        addresses.push_back(HostAddress{listener, index});
        return addresses;
    }
    // A socket bound to 0.0.0.0 takes IPv4 only; :: takes both.
    const bool ipv4_only = listener.is_v4();
    for (const auto& entry : interfaces) {
        if (!entry.up || is_loopback(entry.address) || entry.address.is_unspecified()) continue;
        if (ipv4_only && !entry.address.is_v4()) continue;
        HostAddress address{entry.address, entry.index};
        // The comparison includes the interface, so one address on two interfaces is kept twice.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    return addresses;
}

// One Avahi client with its threaded poll. Everything below the poll lock is
// touched either under `avahi_threaded_poll_lock` or from Avahi's callbacks,
// which run on the poll thread with that lock held.
class Announcement::Responder {
public:
    Responder(ServiceRecord record, std::vector<HostAddress> host_addresses)
        : record_(std::move(record)), host_addresses_(std::move(host_addresses)) {}

    // Shuts the responder down without unregistering: the client's end frees
    // whatever the daemon still holds for it.
    ~Responder() {
        // Copes with a start() that failed at any step. The thread stops first so that no callback
        // runs during the teardown, and the client goes before the poll it is attached to. Freeing
        // the client also frees a group that unregister() has not.
        if (poll_ == nullptr) return;
        if (started_) avahi_threaded_poll_stop(poll_);
        if (client_ != nullptr) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    // Avahi keeps `this` as callback context, so the object must stay at one address; Announcement
    // moves the pointer to it instead.
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // On failure the members stay as far as they got, and the destructor cleans them up.
    Status start() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));
        int error = 0;
        // Flags 0: a missing daemon fails here at once instead of waiting for one.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &Responder::on_client_state,
                                   this, &error);
        if (client_ == nullptr) return fail(avahi_strerror(error));
        if (avahi_threaded_poll_start(poll_) < 0) return fail("the responder thread did not start");
        started_ = true;

        // The poll thread is running now, so group_ may only be set and used under the lock. The
        // lambda turns its early returns into a value, so the unlock below is reached on failure
        // too.
        avahi_threaded_poll_lock(poll_);
        Status registered = [&]() -> Status {
            group_ = avahi_entry_group_new(client_, &Responder::on_group_state, this);
            if (group_ == nullptr) return fail(avahi_strerror(avahi_client_errno(client_)));
            return register_record();
        }();
        avahi_threaded_poll_unlock(poll_);
        return registered;
    }

    // Asks the daemon to drop the record; it sends the goodbyes on its own.
    void unregister() {
        // Requires a successful start(). A failed reset is only logged and the group is freed
        // anyway; the null group_ makes a second call do nothing.
        avahi_threaded_poll_lock(poll_);
        if (group_ != nullptr) {
            if (avahi_entry_group_reset(group_) < 0) {
                discovery_log().warn(std::string("could not withdraw the mDNS announcement: ") +
                                     avahi_strerror(avahi_client_errno(client_)));
            }
            avahi_entry_group_free(group_);
            group_ = nullptr;
        }
        avahi_threaded_poll_unlock(poll_);
    }

    std::string full_name() {
        avahi_threaded_poll_lock(poll_);
        std::string name = record_.full_name();
        avahi_threaded_poll_unlock(poll_);
        return name;
    }

private:
    // Adds the service and its host's address records to the group and
    // commits it, renaming the instance while the name is taken.
    Status register_record() {
        // Both callers hold the poll lock and pass an empty group. Each retry starts from a reset
        // group and a new name, and the loop ends when take_alternative_name() gives up.
        while (true) {
            AvahiStringList* txt = nullptr;
            for (const auto& entry : record_.txt)
                txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(entry.data()),
                                                      entry.size());
            const std::string type(mdns_service_type);
            int result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), record_.instance_name.c_str(),
                type.c_str(), nullptr, record_.host_name.c_str(), record_.port, txt);
            // Freed before the result is examined, so the retry and the error return need no
            // cleanup.
            avahi_string_list_free(txt);
            // A collision here is with a name held in the same daemon; one held elsewhere on the
            // network is reported later, to on_group_state().
            if (result == AVAHI_ERR_COLLISION) {
                avahi_entry_group_reset(group_);
                if (!take_alternative_name()) return fail(avahi_strerror(result));
                continue;
            }
            if (result < 0) return fail(avahi_strerror(result));
            break;
        }
        for (const auto& host : host_addresses_) {
            AvahiAddress address;
            if (avahi_address_parse(host.address.to_string().c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr)
                continue;
            // HostAddress marks "every interface" with 0, Avahi with AVAHI_IF_UNSPEC, which is -1.
            const AvahiIfIndex interface = host.interface_index == 0 ? AVAHI_IF_UNSPEC
                                                                      : static_cast<AvahiIfIndex>(host.interface_index);
            // Without the no-reverse flag Avahi would also add an address-to-name record, which
            // clashes with the one the daemon publishes for the machine's own name.
            int result = avahi_entry_group_add_address(group_, interface, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                                       record_.host_name.c_str(), &address);
            if (result < 0) return fail(avahi_strerror(result));
        }
        // Nothing is announced before the commit. Success means the daemon took the group, not
        // that the name survived probing.
        int committed = avahi_entry_group_commit(group_);
        if (committed < 0) return fail(avahi_strerror(committed));
        return ok();
    }

    bool take_alternative_name() {
        // Counts renames over the Responder's whole life, from both callers: the 33rd call is
        // refused.
        if (++renames_ > max_renames) return false;
        char* alternative = avahi_alternative_service_name(record_.instance_name.c_str());
        if (alternative == nullptr) return false;
        std::string name = alternative;
        avahi_free(alternative);
        // Keep the " #N" Avahi added and shorten what comes before it.
        const std::size_t mark = name.rfind(" #");
        // With 53 "!" before " (c011de)", " #2" costs 9 of the 232, leaving 223. The "!" take 212,
        // so just " (c01" (11) fits before the number.
        if (mark != std::string::npos && escaped_length(name) > escaped_instance_max) {
            const std::string number = name.substr(mark);
            name = std::string(cut_to_fit(std::string_view(name).substr(0, mark), mark,
                                          escaped_instance_max - escaped_length(number))) +
                   number;
        }
        record_.instance_name = name;
        discovery_log().info("mDNS name in use; announcing as " + record_.instance_name);
        return true;
    }

    // Avahi can call this from inside avahi_client_new, before client_ is set, so it uses the
    // `client` argument.
    static void on_client_state(AvahiClient* client, AvahiClientState state, void*) {
        if (state == AVAHI_CLIENT_FAILURE) {
            discovery_log().warn(std::string("the mDNS responder lost the Avahi daemon: ") +
                                 avahi_strerror(avahi_client_errno(client)));
        }
    }

    // Runs on the poll thread: it renames on a collision seen on the network
    // and touches nothing of the hub.
    static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Responder*>(context);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Ignores a group that group_ does not name. The reset that follows empties the group,
            // as register_record() needs.
            if (self->group_ != group) return;
            avahi_entry_group_reset(group);
            Status again = self->take_alternative_name()
                               ? self->register_record()
                               : Status(fail(avahi_strerror(AVAHI_ERR_COLLISION)));
            if (!again) warn_not_announced(again.error().full_text());
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            warn_not_announced(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    ServiceRecord record_;
    std::vector<HostAddress> host_addresses_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool started_ = false;
    int renames_ = 0;
};

Announcement::Announcement(std::unique_ptr<Responder> responder, ip::tcp::endpoint address)
    : responder_(std::move(responder)), address_(address) {}

// The source is left with a null responder_, so destroying it withdraws nothing; announce() relies
// on this when it moves the result into the slot.
Announcement::Announcement(Announcement&& other) noexcept
    : responder_(std::move(other.responder_)), address_(other.address_) {}

Announcement& Announcement::operator=(Announcement&& other) noexcept {
    if (this != &other) {
        // The service held so far is withdrawn before the other is taken over.
        withdraw();
        responder_ = std::move(other.responder_);
        address_ = other.address_;
    }
    return *this;
}

Announcement::~Announcement() { withdraw(); }

void Announcement::withdraw() {
    if (!responder_) return;
    responder_->unregister();
    responder_.reset();  // stops the responder's thread
}

std::string Announcement::full_name() const { return responder_ ? responder_->full_name() : std::string(); }

Result<Announcement> Announcement::start(ServiceRecord record, std::vector<HostAddress> host_addresses,
                                         ip::tcp::endpoint address) {
    // On the heap because Avahi holds its address. If start() fails, the pointer's destructor
    // tears it down.
    auto responder = std::make_unique<Responder>(std::move(record), std::move(host_addresses));
    if (auto started = responder->start(); !started) return fail(started.error());
    return Announcement(std::move(responder), address);
}

std::optional<ip::tcp::endpoint> AnnouncementSlot::announced_address() const {
    std::lock_guard guard(announcement_lock_);
    if (!announcement_) return std::nullopt;
    return announcement_->address();
}

std::optional<std::string> AnnouncementSlot::announced_name() const {
    std::lock_guard guard(announcement_lock_);
    if (!announcement_) return std::nullopt;
    // Takes the poll lock inside the announcement lock. The Avahi callbacks never take the
    // announcement lock, so the two cannot deadlock.
    return announcement_->full_name();
}

void AnnouncementSlot::withdraw() {
    std::lock_guard guard(announcement_lock_);
    announcement_.reset();
}

void announce(AnnouncementSlot& slot, const std::function<std::string()>& read_lab_name,
              std::string_view lab_fingerprint, const ip::tcp::endpoint& address) {
    std::lock_guard guard(slot.announcement_lock_);
    // Must come before the new registration: the old one would still hold the instance name in the
    // same daemon, and the hub would collide with itself and become " #2".
    slot.announcement_.reset();
    if (is_loopback(address.address())) return;

    // read_lab_name runs under a non-recursive lock, so it must not call back into the slot.
    auto record = build_service_record(read_lab_name(), lab_fingerprint, address.port());
    if (!record) {
        warn_not_announced(record.error().full_text());
        return;
    }
    auto started = Announcement::start(std::move(*record), host_addresses_for(address.address()), address);
    if (!started) {
        warn_not_announced(started.error().full_text());
        return;
    }
    // Logged before the move, which would leave `started` without a name. The name may already be
    // an alternative one.
    discovery_log().info("announcing the hub on the LAN (mDNS)",
                         {{"service", started->full_name()}, {"port", address.port()}});
    slot.announcement_.emplace(std::move(*started));
}

void announce(AnnouncementSlot& slot, std::string_view lab_name, std::string_view lab_fingerprint,
              const ip::tcp::endpoint& address) {
    // The name is fixed before the lock is taken, so a caller that needs the latest name has to
    // use the other overload.
    announce(slot, [name = std::string(lab_name)] { return name; }, lab_fingerprint, address);
}

}  // namespace kiv::hub
