// The bridge in front of a real `kiv-hub --console-tls` on loopback, with a
// python3-websockets console.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"
#include "kiv/bridge/probe_hub.hpp"
#include "kiv/bridge/relay.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using security::testing::Child;
using testing::Runtime;

// The hub takes its addresses on the command line, so the test needs the numbers before it starts.
// The port is released on return so that the hub can bind it.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return holder.local_endpoint().port();
}

TEST(RealHub, ConsoleRelayedByteForByte) {
    testing::TempDir dir;
    const std::string console = "127.0.0.1:" + std::to_string(free_port());
    Child hub({KIV_HUB_BINARY, "--data-dir", (dir / "data").string(), "--console-tls", "--console-bind", console,
               "--agent-bind", "127.0.0.1:" + std::to_string(free_port())});
    // The probe and the read of ca.crt below both rely on the hub having got this far.
    ASSERT_TRUE(hub.wait_for_output("lab CA ready")) << hub.output();

    Runtime runtime;
    const auto lab = runtime.run(probe_hub(console));
    // Two checks: that the task ended in time, and that the probe itself succeeded.
    ASSERT_TRUE(lab && lab->has_value()) << (lab ? (*lab).error().full_text() : "") << hub.output();
    // The file the hub wrote is the reference for the digest learned over the network.
    const auto ca_der = security::load_certificate_pem(security::testing::read_file(dir / "data" / "ca.crt"));
    ASSERT_TRUE(ca_der.has_value());
    EXPECT_EQ((*lab)->digest, security::cert_fingerprint(*ca_der));

    // Built from the PEM that the probe returned and not from the file, so the relay depends on
    // what was learned.
    auto relay_config = security::client_config_for_lab((*lab)->ca_pem);
    ASSERT_TRUE(relay_config.has_value());
    tcp::acceptor listener(runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Runs beside the test as a future, since it goes on accepting while the console script below
    // blocks this thread. It uses listener by reference, so listener must outlive it.
    auto accepting = asio::co_spawn(runtime.io(), accept_consoles(listener, ConsoleSlots::make(), console, *relay_config),
                                    asio::use_future);

    const auto peer = security::testing::run({security::testing::python3(), KIV_BRIDGE_TEST_DIR "/console_through_bridge.py",
                                              std::to_string(listener.local_endpoint().port())});
    // Expectations rather than assertions, so that a failure here still goes on to close the
    // listener.
    EXPECT_EQ(peer.exit_code, 0) << peer.output;
    EXPECT_NE(peer.output.find("welcome welcome " + (*lab)->fingerprint + "\n"), std::string::npos) << peer.output;
    EXPECT_NE(peer.output.find("health HTTP/1.1 200 OK|ok\n"), std::string::npos) << peer.output;

    asio::post(listener.get_executor(), [&] {
        boost::system::error_code ignored;
        listener.close(ignored);
    });
    // Closing the listener must end the accept loop; the time limit turns a loop that goes on into
    // a failure.
    EXPECT_EQ(accepting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace kiv::bridge
