/*
 * Wakes PCs by building a magic packet from each stored MAC address and sending it over UDP. A
 * console's request enters at on_wake, which starts wake_pcs as a separate task; that calls
 * wake_now and puts the result on the console's reply queue. wake_now first sorts the requested
 * PCs into failures and a wake list while it reads the device map, and sends only after that read
 * has ended. Each PC asked for ends up either counted in ok or listed in failed with a reason, and
 * one audit entry covers the whole request.
 */
#include "kiv/hub/agents/wake.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/hub.hpp"

namespace kiv::hub {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string system_text(int error) { return std::system_category().message(error); }

// Closes the descriptor on every path out.
struct SocketCloser {
    int fd = -1;
    ~SocketCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Accepts exactly six groups of two hex digits, separated by ':' or '-' in any mix, with white
// space allowed only around the whole text. Everything else, the empty text included, gives
// nullopt.
std::optional<MacAddress> parse_mac(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    MacAddress mac{};
    std::size_t part = 0;
    std::size_t start = 0;
    // Runs one step past the last character so the end of the text closes the sixth group just as
    // a separator closes the others. In "02:4b:53:00:00:01" the group "4b" closes at i = 5 with
    // start = 3, giving 4 * 16 + 11 = 75.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ':' && text[i] != '-') continue;
        // Checked before any digit is read or stored: a seventh group would write past mac, and a
        // shorter group would make text[start + 1] the wrong character or none.
        if (part == mac.size() || i - start != 2) return std::nullopt;
        const int high = hex_digit(text[start]);
        const int low = hex_digit(text[start + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        mac[part++] = static_cast<std::uint8_t>(high * 16 + low);
        start = i + 1;
    }
    if (part != mac.size()) return std::nullopt;
    return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
    MagicPacket packet{};
    for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
    // Six 0xFF bytes, then the address 16 times: 6 + 16 * 6 = 102 bytes, the last one at index 6 +
    // 15 * 6 + 5 = 101.
    for (std::size_t copy = 0; copy < 16; ++copy) {
        for (std::size_t i = 0; i < mac.size(); ++i) packet[6 + copy * mac.size() + i] = mac[i];
    }
    return packet;
}

std::optional<std::string> send_magic_packet(const MacAddress& mac, const boost::asio::ip::udp::endpoint& target) {
    // Takes the error number by value, so errno is read before SocketCloser's close can change it.
    const auto failed = [](int error) { return "could not send: " + system_text(error); };
    SocketCloser sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return failed(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return failed(errno);
    const int yes = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) return failed(errno);
    const auto packet = magic_packet(mac);
    const auto sent = ::sendto(sock.fd, packet.data(), packet.size(), MSG_NOSIGNAL, target.data(), target.size());
    if (sent < 0) return failed(errno);
    if (static_cast<std::size_t>(sent) != packet.size()) return failed(EMSGSIZE);
    return std::nullopt;
}

protocol::CommandResult wake_now(Hub& hub, std::string_view actor, std::string request_id,
                                 const std::vector<std::string>& targets) {
    const auto targets_text = describe_targets(hub, targets, all_offline_pcs_text);
    protocol::CommandResult result;
    result.request_id = std::move(request_id);
    result.action = "wake";
    std::vector<std::pair<std::string, MacAddress>> wake_list;
    hub.devices.read([&](const DeviceMap& devices) {
        std::vector<std::string> ids;
        if (targets.empty()) {
            for (const auto& [id, record] : devices) {
                // With no targets named, an offline PC without a MAC is left out silently; a PC
                // named by the request gets a failure entry instead.
                if (record.view.presence != protocol::Presence::online && record.mac) ids.push_back(id);
            }
        } else {
            std::set<std::string> seen;
            for (const auto& id : targets) {
                if (seen.insert(id).second) ids.push_back(id);
            }
        }
        for (const auto& id : ids) {
            const auto it = devices.find(id);
            if (it == devices.end()) {
                result.failed.push_back({id, "unknown PC"});
            } else if (it->second.view.presence == protocol::Presence::online) {
                result.failed.push_back({id, std::string(pc_already_on_text)});
            } else if (auto mac = it->second.mac ? parse_mac(*it->second.mac) : std::nullopt) {
                wake_list.emplace_back(id, *mac);
            } else {
                result.failed.push_back({id, std::string(mac_not_known_text)});
            }
        }
    });
    // Fixed before sending, because failed grows during the loop. With one unknown PC and two on
    // the wake list sent is 3, and stays 3 if one of the two sends fails.
    result.sent = static_cast<std::uint32_t>(result.failed.size() + wake_list.size());
    for (const auto& [id, mac] : wake_list) {
        if (auto error = send_magic_packet(mac, hub.config.wake_target)) {
            result.failed.push_back({id, std::move(*error)});
        } else {
            // Counts packets the kernel accepted; UDP gives no sign that the PC received one or
            // woke up.
            ++result.ok;
        }
    }
    append_audit(hub, actor, "wake", targets_text, result.sent, result.ok, std::nullopt);
    return result;
}

// Parameters are taken by value so the coroutine frame owns them after on_wake has returned.
boost::asio::awaitable<void> wake_pcs(std::shared_ptr<Hub> hub,
                                      std::shared_ptr<BoundedQueue<protocol::ConsoleEvent>> reply, std::string actor,
                                      std::string request_id, std::vector<std::string> targets) {
    auto result = wake_now(*hub, actor, std::move(request_id), targets);
    protocol::ConsoleEvent event{protocol::ConsoleEvent::CommandResult{std::move(result)}};
    // A console that has gone closed its queue: the result is dropped.
    co_await reply->send(std::move(event));
}

boost::asio::awaitable<void> on_wake(const Request& r, protocol::ConsoleMessage::Wake& m) {
    auto ex = co_await boost::asio::this_coro::executor;
    start_task(ex, wake_pcs(r.hub, r.console.replies, r.actor, m.request_id, m.targets), "wake");
}

}  // namespace kiv::hub
