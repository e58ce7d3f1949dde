// The hub's own announcement against a real avahi-daemon in a private network
// namespace: renaming the lab re-announces it, dropping the Hub withdraws it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "kiv/hub/core/hub.hpp"
#include "kiv/security/fingerprint.hpp"
#include "mdns_world.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

using testing::CapturedStdout;
using testing::run_command;
using testing::shell_quote;
using testing::world_folder;
using testing::world_name;
namespace ip = boost::asio::ip;

// The script's error output is merged into its normal output, so that a failed start can be
// reported with its reason.
testing::CommandOutput world(const std::string& command) {
    return run_command(std::string(KIV_MDNS_SERVICES_SCRIPT) + " " + command + " " + world_name() + " 2>&1");
}

// Resolved instances: name -> port.
std::map<std::string, int> browse() {
    // The flags ask for resolved services, an exit once the known ones are listed, and output that
    // can be parsed. The timeout bounds a browse that hangs.
    auto ran = run_command("timeout 20 avahi-browse -rtp _talvek-kiv._tcp 2>/dev/null");
    std::map<std::string, int> found;
    // A service resolved on several interfaces or address families becomes one entry, and the last
    // port seen wins.
    for (const auto& service : testing::resolved_services(ran.out)) found[service.name] = service.port;
    return found;
}

// Browses until `done` holds or 20 s pass; the last result.
template <class Done>
std::map<std::string, int> browse_until(Done done) {
    // The deadline is looked at between browses, so one begun just before it can still run for its
    // own 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto services = browse();
    while (!done(services) && std::chrono::steady_clock::now() < deadline) services = browse();
    return services;
}

// The suite moves the test thread into the lab's network namespace once, before its first test.
// setns changes the calling thread alone, and threads it starts later inherit the namespace.
class HubAnnouncement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + world_folder() + "/bus").c_str(), 1);
        auto started = world("start");
        if (started.status != 0) {
            // A failure is only recorded here; SetUp turns it into a failed assertion in each
            // test.
            setup_error_ = new std::string(started.out);
            return;
        }
        // Opened before setns, while the path still names the original namespace.
        // TearDownTestSuite needs this descriptor to get back.
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int lab = ::open(("/run/netns/" + world_name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (lab < 0 || ::setns(lab, CLONE_NEWNET) != 0) setup_error_ = new std::string("could not enter the namespace");
        if (lab >= 0) ::close(lab);
    }
    static void TearDownTestSuite() {
        // Return to the original namespace before the script is told to stop the lab's one.
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
            home_ = -1;
        }
        if (::geteuid() == 0) world("stop");
        delete setup_error_;
        setup_error_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the mDNS tests make a network namespace and need root";
        // The message is built only when the assertion fails, so the null pointer of a good setup
        // is not dereferenced.
        ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    }

    static std::shared_ptr<Hub> memory_hub(const std::string& lab_name) {
        HubConfig config;
        config.lab_name = lab_name;
        config.clock = std::make_shared<ManualClock>();
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << opened.error().full_text();
        return *opened;
    }
    static void announce_hub(Hub& hub, const ip::tcp::endpoint& listener) {
        // The callback looks the name up each time it is called, so a rename needs no second
        // announce. It holds the hub by reference and must not be called after the hub is gone.
        announce(hub.announcement, [&hub] { return current_lab_name(hub); },
                 security::cert_fingerprint(hub.ca.cert_der), listener);
    }

    // Null means that setup met no error.
    static inline std::string* setup_error_ = nullptr;
    static inline int home_ = -1;
};

TEST_F(HubAnnouncement, RenameReannouncesAndDroppingTheHubWithdraws) {
    auto hub = memory_hub("Room A");
    // The announced name is the lab name followed by the first six characters of the authority's
    // fingerprint in brackets.
    const auto fp6 = security::cert_fingerprint(hub->ca.cert_der).substr(0, 6);
    const auto old_name = "Room A (" + fp6 + ")";
    const auto new_name = "Room B (" + fp6 + ")";
    announce_hub(*hub, ip::tcp::endpoint(ip::address_v4::any(), 7411));
    auto services = browse_until([&](const auto& s) { return s.contains(old_name); });
    ASSERT_TRUE(services.contains(old_name));
    EXPECT_EQ(services[old_name], 7411);

    // rename_lab returns an error text or nothing, so false means that the rename worked.
    EXPECT_FALSE(rename_lab(*hub, "Room B"));
    // Waits for both conditions, as the old and new names may be listed together for a while.
    services = browse_until([&](const auto& s) { return s.contains(new_name) && !s.contains(old_name); });
    ASSERT_TRUE(services.contains(new_name));
    EXPECT_FALSE(services.contains(old_name));
    EXPECT_EQ(services[new_name], 7411);

    // The withdrawal comes from the Hub's destruction, so this must be the last reference to it.
    hub.reset();
    services = browse_until([&](const auto& s) { return !s.contains(new_name); });
    EXPECT_FALSE(services.contains(new_name)) << "still announced after the hub was dropped";
}

TEST_F(HubAnnouncement, LoopbackListenerAnnouncesNothingEvenAfterARename) {
    auto hub = memory_hub("Loop Lab");
    CapturedStdout out;
    announce_hub(*hub, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 7412));
    EXPECT_FALSE(rename_lab(*hub, "Loop Lab 2"));
    const auto log = out.text();
    // gtest prints failures to stdout, so it is put back before the checks.
    out.restore();
    EXPECT_EQ(log.find("mDNS"), std::string::npos) << log;
    // The shortened word matches "announce", "announced" and "announcing" alike.
    EXPECT_EQ(log.find("announc"), std::string::npos) << log;
    EXPECT_FALSE(hub->announcement.announced_address());
}

}  // namespace
}  // namespace kiv::hub
