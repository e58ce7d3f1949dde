// The start path's bind while another process still holds the console
// address, as after a restart of the app: a port given back in time is bound,
// one held past the limit fails with the system's text, and other failures
// are not retried at all.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kiv/hub/serve/serve_hub.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct HeldPort {
    asio::io_context io;
    tcp::acceptor holder{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string address() const { return "127.0.0.1:" + std::to_string(holder.local_endpoint().port()); }
};

TEST(BindRetry, APortGivenBackWhileRetryingIsBound) {
    HeldPort held;
    const auto port = held.holder.local_endpoint().port();
    asio::io_context io;
    auto bound = asio::co_spawn(io, bind_listener_retrying(io.get_executor(), held.address(), {10ms, 20s}),
                                asio::use_future);
    // The port is held and the limit far off: the bind can only be retrying.
    io.run_for(100ms);
    ASSERT_EQ(bound.wait_for(0s), std::future_status::timeout);
    held.holder.close();
    io.run();
    auto listener = bound.get();
    ASSERT_TRUE(listener) << listener.error().full_text();
    EXPECT_EQ((*listener)->local_endpoint().port(), port);
}

TEST(BindRetry, FailuresEndAsTheBindSawThem) {
    HeldPort held;
    const struct {
        std::string address;
        std::string text;
        bool in_use;
    } cases[] = {
        {held.address(), "Address already in use", true},
        // Not retried: nothing another process could give back.
        {"203.0.113.77:7400", "Cannot assign requested address", false},
        {"127.0.0.1", "not a host and port", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        asio::io_context io;
        auto bound =
            asio::co_spawn(io, bind_listener_retrying(io.get_executor(), c.address, {10ms, 200ms}), asio::use_future);
        io.run();
        auto listener = bound.get();
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().full_text(), c.text);
        EXPECT_EQ(listener.error().has_kind(address_in_use_kind), c.in_use);
    }
}

}  // namespace
}  // namespace kiv::hub
