// The PC's connection as open_hub_socket makes it, against the stand-in for
// the PC listener: upgraded on the asked path, and with Nagle's algorithm
// off, so a small acknowledgement never waits for the hub's delayed ACK.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kiv/sim_agent/hub_link.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "kiv/sim_agent/sim_pc.hpp"
#include "ws_test_server.hpp"

namespace kiv::sim_agent {
namespace {

namespace asio = boost::asio;

TEST(HubLink, OpensAnUpgradedSocketWithoutNagle) {
    const auto lab = testing::TestLab::make();
    testing::Mailbox<std::string> targets;
    // The handler notes the path and then waits for a frame the client does not send, which keeps
    // it on the connection while the test looks at the client's socket.
    testing::WsTestServer server(lab.server_tls, [&](testing::ServerSocket& socket, const testing::Upgrade& upgrade) -> asio::awaitable<void> {
        targets.put(upgrade.target);
        co_await testing::read_frame(socket, std::chrono::seconds(10));
    });
    auto tls = pc_tls_config(lab.admit("pc-001"));
    ASSERT_TRUE(tls.has_value()) << tls.error().full_text();

    struct Case {
        std::string path;
    };
    // Both paths go through the same call, one after the other, so the server sees them in this
    // order.
    for (const Case& c : std::vector<Case>{{"/agent"}, {"/pair"}}) {
        // A new io_context for each pass, because run() leaves a context stopped once its work is
        // done and a second run() on it would return at once.
        asio::io_context io;
        HubSocket socket(boost::beast::tcp_stream(io), **tls);
        unsigned status = 0;
        auto opened = asio::co_spawn(io, open_hub_socket(socket, "127.0.0.1", server.port(), c.path, nullptr, status),
                                     asio::use_future);
        // The coroutine makes progress only inside run(), so get() must come after it; called
        // first, it would wait for ever.
        io.run();
        const auto result = opened.get();
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().full_text();
        EXPECT_EQ(status, 101u) << c.path;
        asio::ip::tcp::no_delay no_delay;
        // The option belongs to the TCP socket, so it is read from the lowest layer, beneath the
        // WebSocket and TLS.
        boost::beast::get_lowest_layer(socket).socket().get_option(no_delay);
        EXPECT_TRUE(no_delay.value()) << c.path;
        boost::system::error_code ignored;
        // Closes the TCP socket directly, with no WebSocket closing handshake. The overload with
        // an error code does not throw.
        boost::beast::get_lowest_layer(socket).socket().close(ignored);
    }
    const auto seen = targets.wait_for(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"/agent", "/pair"}));
}

// A fleet reads each PC's key once and builds the configuration with it; a
// key that is not the certificate's is refused there, not at the hub.
TEST(HubLink, ConfigurationFromAKeyAlreadyRead) {
    const auto lab = testing::TestLab::make();
    testing::Mailbox<std::string> targets;
    testing::WsTestServer server(lab.server_tls, [&](testing::ServerSocket& socket, const testing::Upgrade& upgrade) -> asio::awaitable<void> {
        targets.put(upgrade.target);
        co_await testing::read_frame(socket, std::chrono::seconds(10));
    });
    // Both PCs are admitted by the same lab, so the second row differs from the first in nothing
    // but whose key goes with the certificate.
    const auto own = lab.admit("pc-001");
    const auto other = lab.admit("pc-002");
    struct Case {
        std::string name;
        std::string key_pem;
        bool usable;
    };
    for (const Case& c : std::vector<Case>{{"its own key", own.key_pem, true}, {"another PC's key", other.key_pem, false}}) {
        SCOPED_TRACE(c.name);
        auto key = read_pc_key(c.key_pem);
        // The other PC's key must also read well: it is a good key, and what is refused is its
        // pairing with this certificate.
        ASSERT_TRUE(key.has_value()) << key.error().full_text();
        auto tls = pc_tls_config(own, *key);
        ASSERT_EQ(tls.has_value(), c.usable);
        if (!c.usable) {
            EXPECT_NE(tls.error().full_text().find("the PC's key is unusable"), std::string::npos) << tls.error().full_text();
            // The refused row stops before a socket exists, so it never reaches the server.
            continue;
        }
        asio::io_context io;
        HubSocket socket(boost::beast::tcp_stream(io), **tls);
        unsigned status = 0;
        auto opened = asio::co_spawn(io, open_hub_socket(socket, "127.0.0.1", server.port(), "/agent", nullptr, status),
                                     asio::use_future);
        io.run();
        const auto result = opened.get();
        ASSERT_TRUE(result.has_value()) << result.error().full_text();
        EXPECT_EQ(status, 101u);
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(socket).socket().close(ignored);
    }
    // One path and not two: just the row with the matching key connected.
    EXPECT_EQ(targets.wait_for(1), std::vector<std::string>{"/agent"});
}

}  // namespace
}  // namespace kiv::sim_agent
