/*
 * Checks the waking of PCs end to end: parsing a card address, the packet's bytes, which PCs are
 * chosen, and the result and audit entry that follow. The tests call the hub code in-process:
 * add_pc puts device records into a hub from memory_hub, and config.wake_target points the sender
 * at a Capture socket, so real datagrams are read back and compared with expected_packet. The
 * Capture has to be bound and wake_target set before a wake runs. The last test leaves wake_target
 * alone and uses a network namespace instead.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/wake.hpp"

namespace kiv::hub {
namespace {

using protocol::CommandFailure;
using protocol::Presence;

// A failed open is recorded with EXPECT and comes back as null, because ASSERT cannot be used in a
// function that returns a value. Callers therefore check the pointer before using it.
std::shared_ptr<Hub> memory_hub() {
    HubConfig config;
    config.clock = std::make_shared<ManualClock>();
    auto hub = open_hub(std::move(config));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().full_text());
    return hub ? *hub : nullptr;
}

// Puts the record straight into the device table, without admission, so a test can choose any
// presence and store a malformed or absent card address.
void add_pc(Hub& hub, const std::string& id, Presence presence, std::optional<std::string> mac) {
    DeviceRecord record;
    record.view.id = id;
    record.view.hostname = id;
    record.view.presence = presence;
    record.mac = std::move(mac);
    hub.devices.put(std::move(record));
}

// A UDP socket on loopback that catches the magic packets.
class Capture {
public:
    // Port 0 lets the kernel pick a free port, so tests do not collide; getsockname then reads
    // back the real one for endpoint(). The address and port arguments are in host byte order.
    explicit Capture(std::uint32_t address = INADDR_LOOPBACK, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        local.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        port_ = ntohs(local.sin_port);
    }
    ~Capture() { ::close(fd_); }
    // Names loopback whatever address the socket was bound to; only the port comes from the
    // socket.
    boost::asio::ip::udp::endpoint endpoint() const {
        return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
    }
    // The next datagram within the deadline, or none.
    std::optional<std::vector<std::uint8_t>> next(int deadline_ms = 10'000) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout gives 0 and an error gives -1, and both become nullopt, so a lost packet fails
        // the comparison instead of hanging the test.
        if (::poll(&p, 1, deadline_ms) != 1) return std::nullopt;
        // Far larger than the 102 bytes expected, so an overlong datagram shows up as a wrong size
        // rather than being cut to fit.
        std::vector<std::uint8_t> buffer(2048);
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    // Looks only at what is queued at this moment, without waiting, so call it after the wake has
    // finished and next() has taken the expected packets.
    bool empty() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Builds the bytes separately from magic_packet, so the two can disagree: 6 + 16 * 6 = 102 bytes
// for a six-byte address.
std::vector<std::uint8_t> expected_packet(std::initializer_list<std::uint8_t> mac) {
    std::vector<std::uint8_t> out(6, 0xFF);
    for (int i = 0; i < 16; ++i) out.insert(out.end(), mac);
    return out;
}

TEST(HubWake, ParseMacFollowsTheAddressRules) {
    struct Case {
        std::string text;
        std::optional<MacAddress> want;
    };
    const MacAddress qemu{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    // Either separator may be used, even mixed, and outer blanks are trimmed, but an inner blank
    // is refused. "52::54:00:12:34" and ":52:54:00:12:34" each split into six groups with one
    // empty, so counting groups alone would let them through.
    const std::vector<Case> cases = {
        {"52:54:00:12:34:56", qemu},
        {"52-54-00-12-34-56", qemu},
        {"  52:54-00:12-34:56\t", qemu},
        {"aB:cD:eF:01:23:45", MacAddress{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}},
        {"52:54:00:12:34", std::nullopt},
        {"52:54:00:12:34:56:", std::nullopt},
        {"52:54:00:12:34:56:78", std::nullopt},
        {"52.54.00.12.34.56", std::nullopt},
        {"5:54:00:12:34:56", std::nullopt},
        {"520:54:00:12:34:56", std::nullopt},
        {"52:54:00:12:34:5g", std::nullopt},
        {"52::54:00:12:34", std::nullopt},
        {":52:54:00:12:34", std::nullopt},
        {"525400123456", std::nullopt},
        {"52 :54:00:12:34:56", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mac(c.text), c.want) << "'" << c.text << "'";
}

TEST(HubWake, MagicPacketIsSixFfThenTheAddressSixteenTimes) {
    // The address itself holds 0xFF and 0, which must be carried like other bytes and not be taken
    // for the leading run or an end marker.
    const auto packet = magic_packet({1, 2, 3, 0xFE, 0xFF, 0});
    const auto want = expected_packet({1, 2, 3, 0xFE, 0xFF, 0});
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), want);
}

TEST(HubWake, GivenTargetsAreSortedSentAndAudited) {
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    Capture capture;
    hub->config.wake_target = capture.endpoint();
    add_pc(*hub, "pc-01", Presence::offline, "52:54:00:12:34:56");
    add_pc(*hub, "pc-02", Presence::online, "52:54:00:12:34:57");
    add_pc(*hub, "pc-03", Presence::offline, "52:54:00:12:34");
    add_pc(*hub, "pc-04", Presence::missing, std::nullopt);

    const auto result =
        wake_now(*hub, "ana (teacher)", "r1", {"pc-01", "pc-02", "pc-03", "ghost", "pc-01", "pc-04"});
    EXPECT_EQ(result.request_id, "r1");
    EXPECT_EQ(result.action, "wake");
    // Six names are given but pc-01 appears twice, so five distinct targets count as sent: one
    // woken plus the four failures below. Unknown and already running PCs are counted too.
    EXPECT_EQ(result.sent, 5u);
    EXPECT_EQ(result.ok, 1u);
    const std::vector<CommandFailure> failed = {{"pc-02", "PC is already on"},
                                                {"pc-03", "network card address not known yet"},
                                                {"ghost", "unknown PC"},
                                                {"pc-04", "network card address not known yet"}};
    // The vectors are compared in order, so failures must keep the order of the request.
    EXPECT_EQ(result.failed, failed);
    EXPECT_EQ(capture.next(), expected_packet({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_TRUE(capture.empty()) << "one datagram per PC, repeats dropped";

    auto audit = read_audit(*hub->store, std::nullopt, std::string("wake"), 10, 0);
    ASSERT_TRUE(audit);
    ASSERT_EQ(audit->size(), 1u);
    EXPECT_EQ((*audit)[0].actor, "ana (teacher)");
    // The audit keeps the request as it was given, with the repeated pc-01, while its sent count
    // is taken after repeats are dropped.
    EXPECT_EQ((*audit)[0].targets, "pc-01, pc-02, pc-03, ghost, pc-01, pc-04");
    EXPECT_EQ((*audit)[0].sent, 5u);
    EXPECT_EQ((*audit)[0].ok, 1u);
    EXPECT_EQ((*audit)[0].detail, std::nullopt);
}

TEST(HubWake, NoTargetsMeansEveryPcNotOnlineWithAnAddress) {
    struct Case {
        std::string name;
        std::vector<std::tuple<std::string, Presence, std::optional<std::string>>> pcs;
        std::uint32_t sent;
        std::vector<std::vector<std::uint8_t>> packets;
        std::vector<CommandFailure> failed;
    };
    // In the second case a, b and d make up the 3 sent, and d fails on its short address. c has no
    // address at all and is left out silently, unlike a PC named in the request, which is reported
    // as a failure.
    const std::vector<Case> cases = {
        {"all online", {{"a", Presence::online, "00:00:00:00:00:01"}, {"b", Presence::online, std::nullopt}}, 0, {}, {}},
        {"offline and missing, one unreadable",
         {{"a", Presence::offline, "00:00:00:00:00:01"},
          {"b", Presence::missing, "00-00-00-00-00-02"},
          {"c", Presence::offline, std::nullopt},
          {"d", Presence::offline, "00:00:00:00:00"},
          {"e", Presence::online, "00:00:00:00:00:05"}},
         3,
         {expected_packet({0, 0, 0, 0, 0, 1}), expected_packet({0, 0, 0, 0, 0, 2})},
         {{"d", "network card address not known yet"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = memory_hub();
        ASSERT_TRUE(hub);
        Capture capture;
        hub->config.wake_target = capture.endpoint();
        for (const auto& [id, presence, mac] : c.pcs) add_pc(*hub, id, presence, mac);
        const auto result = wake_now(*hub, "root (admin)", "r", {});
        EXPECT_EQ(result.sent, c.sent);
        EXPECT_EQ(result.ok, c.packets.size());
        EXPECT_EQ(result.failed, c.failed);
        // Packets are matched in sequence, so a's must arrive before b's.
        for (const auto& packet : c.packets) EXPECT_EQ(capture.next(), packet);
        EXPECT_TRUE(capture.empty());
        auto audit = read_audit(*hub->store, std::nullopt, std::string("wake"), 10, 0);
        ASSERT_TRUE(audit);
        // Each case opens its own hub, so exactly one entry is expected, even when no PC was
        // chosen and nothing was sent.
        ASSERT_EQ(audit->size(), 1u);
        EXPECT_EQ((*audit)[0].targets, "All offline PCs");
        EXPECT_EQ((*audit)[0].sent, c.sent);
    }
}

TEST(HubWake, ResultGoesToTheConsoleOrIsDroppedWhenItHasGone) {
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    Capture capture;
    hub->config.wake_target = capture.endpoint();
    add_pc(*hub, "pc-01", Presence::offline, "52:54:00:12:34:56");
    boost::asio::io_context io;
    auto open_queue = std::make_shared<BoundedQueue<protocol::ConsoleEvent>>(io.get_executor(), 1);
    auto gone_queue = std::make_shared<BoundedQueue<protocol::ConsoleEvent>>(io.get_executor(), 1);
    // Closed before the coroutine starts, which stands for a console that left before its result
    // was ready.
    gone_queue->close();
    boost::asio::co_spawn(io, wake_pcs(hub, open_queue, "ana (teacher)", "r1", {"pc-01"}), boost::asio::detached);
    boost::asio::co_spawn(io, wake_pcs(hub, gone_queue, "ana (teacher)", "r2", {"pc-01"}), boost::asio::detached);
    // The spawned coroutines make progress only while this runs. It returns early once no work is
    // left; the ten seconds only bound a hang.
    io.run_for(std::chrono::seconds(10));
    auto event = open_queue->try_receive();
    ASSERT_TRUE(event);
    auto* result = std::get_if<protocol::ConsoleEvent::CommandResult>(&event->value);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->result.request_id, "r1");
    EXPECT_EQ(result->result.ok, 1u);
    EXPECT_FALSE(gone_queue->try_receive());
    auto audit = count_audit(*hub->store, std::nullopt, std::string("wake"));
    ASSERT_TRUE(audit);
    EXPECT_EQ(*audit, 2u) << "the audit entry is written even when the console has gone";
}

// The real broadcast address inside a network namespace of this thread only:
// unreachable with just lo up, delivered on loopback once a default route
// points there. Nothing reaches the host network.
TEST(HubWake, BroadcastInsideANetworkNamespace) {
    auto hub = memory_hub();
    ASSERT_TRUE(hub);
    add_pc(*hub, "pc-01", Presence::offline, "52:54:00:12:34:56");
    std::string skipped;
    std::vector<protocol::CommandResult> results;
    std::optional<std::vector<std::uint8_t>> captured;
    // unshare moves only the calling thread, so a separate thread keeps the rest of the test
    // process in its own network. Skips are noted in a string, since GTEST_SKIP in here would only
    // leave the lambda.
    std::thread namespaced([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace here (needs root)";
            return;
        }
        if (std::system("ip link set lo up") != 0) {
            skipped = "could not bring lo up";
            return;
        }
        Capture capture(INADDR_ANY, 9);
        // With no route yet the send itself fails, so this wake leaves nothing in the capture and
        // the packet read later comes from r2.
        results.push_back(wake_now(*hub, "ana (teacher)", "r1", {"pc-01"}));
        if (std::system("ip route add default dev lo") != 0) {
            skipped = "could not add the route";
            return;
        }
        results.push_back(wake_now(*hub, "ana (teacher)", "r2", {"pc-01"}));
        captured = capture.next();
    });
    // After the join the thread's results can be read without a lock. The skip check comes first,
    // since an early return leaves fewer than two results.
    namespaced.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].sent, 1u);
    EXPECT_EQ(results[0].ok, 0u);
    EXPECT_EQ(results[0].failed, (std::vector<CommandFailure>{{"pc-01", "could not send: Network is unreachable"}}));
    EXPECT_EQ(results[1].ok, 1u);
    EXPECT_TRUE(results[1].failed.empty());
    EXPECT_EQ(captured, expected_packet({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
}

}  // namespace
}  // namespace kiv::hub
