// Random text and binary frames into one "/agent" session of a lab PC, in
// process and on the manual clock: nothing crashes, a frame the hub refuses
// leaves the PC's record as it was, the PC's queue never holds more than its
// 32 messages, and once the PC goes its record has no link left.
//
// Input: one byte of flags (bit 0: the target sends the PC's own hello
// first, otherwise the first frame must be one; bit 1: the PC never reads;
// bit 2: the PC connects from the LAN), then frames, each one byte of kind
// (even: text, odd: binary), three bytes of length (big-endian) and that
// many bytes (fewer when the input ends).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz_hub.hpp"
#include "memory_websocket.hpp"
#include "pc_key.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/agent_session.hpp"
#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/thumbnail.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace {

namespace asio = boost::asio;
using kiv::hub::DeviceMap;
using kiv::hub::DeviceRecord;
using kiv::hub::Hub;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

const std::string pc_id = "pc-fuzz-1";

kiv::protocol::DeviceInfo pc_info() {
    return kiv::protocol::DeviceInfo{pc_id, "room-1-pc-1", "Debian GNU/Linux 12", "1.0.0", "52:54:00:12:34:56",
                                     std::nullopt};
}

// What a refused frame must leave alone.
struct RecordFacts {
    kiv::protocol::DeviceView view;
    std::optional<asio::ip::address> last_addr;
    std::optional<std::string> mac;
    bool has_picture = false;
    std::uint64_t picture_at = 0;
    bool operator==(const RecordFacts&) const = default;
};

// One hub for the whole run, with one PC admitted by the lab: opening a hub
// makes a lab authority.
struct World {
    World() {
        hub = kiv::hub::testing::open_fuzz_hub();
        auto cert = kiv::hub::admit_pc(*hub, pc_info(), kiv::hub::testing::make_pc_key(pc_id).csr_pem);
        if (!cert) std::abort();
        auto der = kiv::security::load_certificate_pem(*cert);
        if (!der) std::abort();
        fingerprint = kiv::security::cert_fingerprint(*der);
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        initial = devices_now.at(pc_id);
    }
    // One context for every session, outliving the hub: the hub drops a
    // gone PC's link on its blocking pool, which may come after the session
    // ended.
    asio::io_context io;
    std::shared_ptr<Hub> hub;
    std::string fingerprint;
    DeviceRecord initial;
};

World& world() {
    static World w;
    return w;
}

std::optional<RecordFacts> facts(Hub& hub) {
    const auto devices_now = hub.devices.read([](const DeviceMap& map) { return map; });
    const auto it = devices_now.find(pc_id);
    if (it == devices_now.end()) return std::nullopt;
    const auto& r = it->second;
    return RecordFacts{r.view, r.last_addr, r.mac, r.picture.has_value(), r.picture_at};
}

// Runs what is ready until nothing is.
void run_until_idle(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

// Returns once every job posted to the pool so far has ended: the pool runs
// its queue in order, so when one barrier job holds each of its threads, the
// jobs before them are done.
void wait_for_pool(kiv::hub::BlockingPool& pool) {
    const std::size_t threads = pool.thread_count();
    std::mutex lock;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(pool.executor(), [&] {
            std::unique_lock guard(lock);
            ++arrived;
            changed.notify_all();
            changed.wait(guard, [&] { return arrived == threads; });
            ++left;
            changed.notify_all();
        });
    }
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return left == threads; }))
        fail("the blocking pool runs out of work");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The session logs every refused frame; the run needs none of it.
    kiv::log::init_logging(kiv::log::parse_filter("off"));
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& w = world();
    auto& hub = w.hub;
    const std::uint8_t flags = data[0];
    const auto peer = (flags & 4) != 0 ? asio::ip::make_address("198.51.100.7") : asio::ip::make_address("127.0.0.1");

    auto& io = w.io;
    auto ws = std::make_shared<kiv::hub::testing::MemoryWebSocket>(kiv::hub::connection_strand(io.get_executor()));
    bool ended = false;
    // Every frame of an input is read at once: a paced session would sleep
    // through the thousands an input can hold.
    kiv::hub::AgentSessionTimes times;
    times.read_pace = kiv::hub::unpaced;
    asio::co_spawn(ws->executor(), kiv::hub::agent_session(hub, ws, pc_id, w.fingerprint, peer, times),
                   [&ended](std::exception_ptr error) {
                       // Nothing may escape the session.
                       if (error) std::abort();
                       ended = true;
                   });

    if ((flags & 1) != 0) {
        kiv::protocol::AgentMessage hello{
            kiv::protocol::AgentMessage::Hello{kiv::protocol::agent_protocol_version, pc_info(), {"web"}}};
        ws->push_text(kiv::protocol::serialize_agent_message(hello));
    }
    // A PC that never reads stops reading once it has its welcome (the
    // welcome itself is written before the session reads again).
    bool holding = false;
    auto settle = [&] {
        run_until_idle(io);
        if ((flags & 2) != 0 && !holding && !ws->written().empty()) {
            ws->hold_writes(true);
            holding = true;
        }
    };
    settle();

    std::shared_ptr<kiv::hub::AgentQueue> queue;
    std::size_t at = 1;
    while (at + 4 <= size) {
        const bool text = (data[at] & 1) == 0;
        const std::size_t length = (std::size_t{data[at + 1]} << 16) | (std::size_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        const std::size_t taken = std::min(length, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), taken);
        at += taken;

        const bool refused =
            text ? !kiv::protocol::parse_agent_message(bytes).has_value()
                 : std::holds_alternative<kiv::hub::ThumbnailError>(kiv::hub::parse_thumbnail_frame(
                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), pc_id));
        const auto before = facts(*hub);
        if (text) {
            ws->push_text(std::move(bytes));
        } else {
            ws->push_binary(std::move(bytes));
        }
        settle();
        if (refused && facts(*hub) != before) fail("a refused frame leaves the PC's record as it was");
        if (!queue) {
            const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
            const auto it = devices_now.find(pc_id);
            if (it != devices_now.end() && it->second.link) queue = it->second.link->outgoing;
        }
    }
    ws->close_inbound();

    // Runs until the session and every task it started have ended.
    io.restart();
    io.run();
    if (!ended) fail("the session ends when the PC goes");
    // The hub frees a gone PC's record on its blocking pool. Waiting for the
    // pool here keeps those frees inside the input; left to come later, they
    // made libFuzzer scan the whole heap for leaks after almost every input.
    // The pool is kept: a new one per input left its threads' frees to the
    // next input, and a third of the inputs still ended with a scan.
    wait_for_pool(*hub->blocking);
    run_until_idle(io);
    hub->devices.write([&](DeviceMap& devices) {
        auto it = devices.find(pc_id);
        if (it == devices.end()) fail("the PC stays in the lab");
        if (it->second.link) fail("the PC's link is gone once it went");
        // The next input starts from the same record.
        it->second = w.initial;
    });
    // What the hub queued for the PC and nobody sent: never past the queue's room.
    if (queue) {
        std::size_t left = 0;
        while (queue->try_receive()) ++left;
        if (left > kiv::hub::agent_queue_capacity) fail("the PC's queue stays within 32");
    }
    return 0;
}
