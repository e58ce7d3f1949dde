/*
 * Copies bytes both ways between each accepted console and a hub connection of its own.
 * accept_consoles takes a permit per console and spawns relay_console detached on that console's
 * strand; relay_console dials the hub, then runs two copy loops side by side until both have
 * ended. The end of one stream is passed on as a half-close and leaves the other direction
 * running, while other errors close both sockets. The permit lives in the relay's frame, so the
 * slot's return needs no explicit call.
 */
#include "kiv/bridge/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "kiv/common/log.hpp"

namespace kiv::bridge {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors arrive as values, so the loops can tell an end of stream from a failure. An exception out
// of one loop would make the && in relay_console cancel the other.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const kiv::log::Logger& bridge_logger() {
    static const kiv::log::Logger logger{"kiv_bridge"};
    return logger;
}

// A failure in either direction ends the whole relay: closing both sockets
// makes the other direction's pending read give up too.
void end_both(tcp::socket& console, HubStream& hub) {
    // Both directions may get here, one after the other, and closing a closed socket is harmless,
    // so the errors are dropped.
    error_code ignored;
    console.close(ignored);
    hub.next_layer().close(ignored);
}

// Reads again only after the last write is complete, so a slow hub slows the console down, and at
// most one buffer of 8 KiB is held per direction.
asio::awaitable<void> console_to_hub(tcp::socket& console, HubStream& hub) {
    std::array<char, relay_buffer_bytes> buffer;
    for (;;) {
        const auto [failure, read] = co_await console.async_read_some(asio::buffer(buffer), as_result);
        if (failure == asio::error::eof) {
            // Only the TCP send side: an SSL shutdown would wait for the
            // hub's close_notify with a second read beside the other
            // direction's, and the hub still has to answer.
            error_code ignored;
            hub.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (failure) {
            end_both(console, hub);
            co_return;
        }
        // A read may return fewer bytes than the buffer holds, so only `read` of them are sent.
        // async_write carries on until all of those are out or it fails.
        const auto [write_failure, written] = co_await asio::async_write(hub, asio::buffer(buffer.data(), read), as_result);
        if (write_failure) {
            end_both(console, hub);
            co_return;
        }
    }
}

// The mirror of console_to_hub, with the same one-buffer pacing.
asio::awaitable<void> hub_to_console(HubStream& hub, tcp::socket& console) {
    std::array<char, relay_buffer_bytes> buffer;
    for (;;) {
        const auto [failure, read] = co_await hub.async_read_some(asio::buffer(buffer), as_result);
        // A hub that closes without close_notify has still ended its stream.
        if (failure == asio::error::eof || failure == asio::ssl::error::stream_truncated) {
            error_code ignored;
            // Tells the console that no more will come, yet leaves its own sending side open, so
            // console_to_hub can finish.
            console.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (failure) {
            end_both(console, hub);
            co_return;
        }
        const auto [write_failure, written] = co_await asio::async_write(console, asio::buffer(buffer.data(), read), as_result);
        if (write_failure) {
            end_both(console, hub);
            co_return;
        }
    }
}

}  // namespace

// A moved-from permit holds no slots, so a permit handed from frame to frame gives its slot back
// once.
SlotPermit::~SlotPermit() {
    if (slots_) slots_->free_.fetch_add(1);
}

// The constructor is private, which rules out make_shared. A shared_ptr owner is required, because
// try_take calls shared_from_this.
std::shared_ptr<ConsoleSlots> ConsoleSlots::make(std::size_t count) {
    return std::shared_ptr<ConsoleSlots>(new ConsoleSlots(count));
}

std::optional<SlotPermit> ConsoleSlots::try_take() {
    std::size_t free_now = free_.load();
    while (free_now > 0) {
        // A failed exchange reloads free_now, and the loop tests it again, so the count cannot
        // fall below zero and wrap. With one slot left and two callers that both read 1, one takes
        // it and the other then sees 0 and gets nothing.
        if (free_.compare_exchange_weak(free_now, free_now - 1)) return SlotPermit(shared_from_this());
    }
    return std::nullopt;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

asio::awaitable<void> accept_consoles(tcp::acceptor& listener, std::shared_ptr<ConsoleSlots> slots,
                                      std::string linked_address, security::TlsConfig relay_config,
                                      RelayOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each socket is accepted onto a new strand. Wrapping it in any_io_executor makes the
        // result a plain tcp::socket, the type relay_console takes.
        auto [failure, console] =
            co_await listener.async_accept(asio::any_io_executor(asio::make_strand(listener.get_executor())), as_result);
        if (failure) {
            // Closing the listener is the way to stop this loop: the pending accept fails and the
            // listener is no longer open.
            if (!listener.is_open()) co_return;
            if (options.accept_failed) options.accept_failed(failure);
            // Out of descriptors, or the peer gave up before we took it:
            // pause so a lasting failure does not spin the loop.
            asio::steady_timer pause(executor, options.accept_pause);
            co_await pause.async_wait(as_result);
            continue;
        }
        // Tried after the accept, so a console over the limit is closed at once instead of waiting
        // unanswered in the listen queue.
        auto slot = slots->try_take();
        if (!slot) {
            bridge_logger().warn(too_many_consoles_text);
            error_code ignored;
            console.close(ignored);
            continue;
        }
        error_code no_peer;
        // Fails if the peer has already gone; the relay still starts, with "unknown" as its name
        // in the log.
        const auto peer = console.remote_endpoint(no_peer);
        std::string from = no_peer ? std::string("unknown") : endpoint_text(peer);
        // Fetched before the spawn, whose arguments move the socket away.
        auto strand = console.get_executor();
        // Detached, so the loop accepts the next console without waiting for this relay. The relay
        // gets its own copies of the address and configuration, which it may need after this loop
        // has ended.
        asio::co_spawn(strand,
                       relay_console(std::move(console), std::move(from), std::move(*slot), linked_address,
                                     relay_config, options.limits),
                       asio::detached);
    }
}

asio::awaitable<void> relay_console(tcp::socket console, std::string from, SlotPermit slot, std::string linked_address,
                                    security::TlsConfig relay_config, HubLimits limits) {
    error_code ignored;
    console.set_option(tcp::no_delay(true), ignored);
    // Nothing is read from the console until the hub is connected; what it sends early waits in
    // the socket's buffer.
    auto hub = co_await connect_hub(linked_address, relay_config, limits);
    if (!hub) {
        bridge_logger().warn(std::string(relay_refused_text) + hub.error().full_text(), {{"hub", linked_address}});
        console.close(ignored);
        co_return;
    }
    bridge_logger().debug("console connected through the bridge", {{"from", from}, {"hub", linked_address}});
    // Waits for both loops. They hold references to the console and the hub stream, which stay
    // valid because this frame owns both and outlives the loops.
    co_await (console_to_hub(console, *hub->stream) && hub_to_console(*hub->stream, console));
    console.close(ignored);
    hub->close();
    // `slot` goes back as this frame ends.
}

}  // namespace kiv::bridge
