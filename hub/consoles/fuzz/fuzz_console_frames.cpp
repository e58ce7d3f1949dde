// Random text and binary frames into one console session in process, signed
// out and signed in, from the hub's own computer or from the LAN: nothing
// crashes, the session ends when the console goes, and the console leaves no
// entry behind in the hub.
//
// Input: one byte of flags (bit 0: resume a fresh admin session first;
// bit 1: the peer is a LAN address), then frames, each one byte of kind (bit 0:
// binary, else text; bits 1-3 = 001: padded), three bytes of length
// (big-endian) and that many bytes (fewer when the input ends). A padded
// frame gives one byte of count, that many bytes, and "x" filler up to its
// length (low 21 bits), so frames past the 65,536-byte text limit and near
// the 1,638,400-byte message limit come from small inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_hub.hpp"
#include "memory_websocket.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/async/broadcast.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "kiv/hub/core/hub.hpp"

namespace {

namespace asio = boost::asio;
using kiv::hub::Hub;

// One hub for the whole run, with one admin.
struct World {
    World() {
        if (!kiv::hub::insert_user(*hub->store, "Ada", kiv::protocol::Role::admin, kiv::hub::hash_pin("fuzz-pin-4821"),
                                   0)) {
            std::abort();
        }
    }
    std::shared_ptr<Hub> hub = kiv::hub::testing::open_fuzz_hub();
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& hub = world().hub;
    const std::uint8_t flags = data[0];
    const auto peer = (flags & 2) != 0 ? asio::ip::make_address("198.51.100.7") : asio::ip::make_address("127.0.0.1");

    asio::io_context io;
    auto ws = std::make_shared<kiv::hub::testing::MemoryWebSocket>(kiv::hub::connection_strand(io.get_executor()));
    bool ended = false;
    const auto first_id = hub->connection_counter.load();
    // Every frame of an input is read at once: a paced session would sleep
    // through the thousands an input can hold.
    kiv::hub::ConsoleTimes times;
    times.read_pace = kiv::hub::unpaced;
    asio::co_spawn(ws->executor(), kiv::hub::console_session(hub, ws, {peer, 40000}, std::nullopt, times),
                   [&ended](std::exception_ptr error) {
                       // Nothing may escape the session.
                       if (error) std::abort();
                       ended = true;
                   });

    if ((flags & 1) != 0) {
        const auto token = hub->auth->create_session("Ada", kiv::protocol::Role::admin);
        ws->push_text(nlohmann::json{{"type", "resume"}, {"request_id", "r"}, {"token", token}}.dump());
    }
    std::size_t at = 1;
    while (at + 4 <= size) {
        const bool text = (data[at] & 1) == 0;
        const bool padded = (data[at] & 0x0E) == 0x02;
        std::size_t length = (std::size_t{data[at + 1]} << 16) | (std::size_t{data[at + 2]} << 8) | data[at + 3];
        if (padded) length &= 0x1FFFFF;
        at += 4;
        std::size_t given = length;
        if (padded && at < size) given = std::min<std::size_t>(data[at++], length);
        const std::size_t taken = std::min(given, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), taken);
        at += taken;
        if (padded) bytes.resize(std::max(length, bytes.size()), 'x');
        if (text) {
            ws->push_text(std::move(bytes));
        } else {
            ws->push_binary(std::move(bytes));
        }
    }
    ws->close_inbound();

    // Runs until the session and every task it started have ended.
    io.run();
    if (!ended) std::abort();
    {
        hub->consoles.write([&](auto& consoles) {
            for (const auto& [id, slot] : consoles) {
                if (id >= first_id) std::abort();
            }
        });
    }
    // Sessions and wrong-PIN records start afresh for each input: kept, they
    // would make each sign-in slower than the last and an input's outcome
    // depend on the ones before it.
    hub->auth = std::make_unique<kiv::hub::Auth>(hub->config.clock);
    // The events this input broadcast, too: kept in the ring, each input's
    // allocations outlived it, and libFuzzer scanned the heap for leaks.
    hub->events =
        std::make_unique<kiv::hub::BroadcastSender<kiv::protocol::ConsoleEvent>>(kiv::hub::broadcast_capacity);
    return 0;
}
