// Frames into one "/pair" session in process, on the manual clock, with the
// target playing an honest PC (right or wrong code) or sending any bytes, and
// an admin approving or declining: nothing crashes, the wrong-code count of
// the Add PCs window moves only when an attempt that took a place ends
// without a verified tag (the fifth withdraws the code, the development
// window never counts), no certificate goes out without an approval, and no
// pairing place stays taken once the session is over.
//
// Input: one byte of set-up (bits 0-1: no window, an open one, the
// development one, an expired one; bits 2-4: wrong codes so far, modulo 5),
// one byte of places already taken (modulo 12), then steps, each one byte of
// kind, three bytes of length (big-endian) and that many bytes:
//   0 a text frame, 1 a binary frame;
//   2 the PC's start: first byte bit 0 the right code, bit 1 the id of a PC
//     already in the lab; the exchange's random bytes are hashed from them;
//   3 the PC's request with its tag: first byte bit 0 spoils the tag;
//   4 an admin answers the first waiting PC: first byte bit 0 approves;
//   5 the admin closes Add PCs.
// The hub draws its own random bytes for the exchange, so its replay test
// runs every input several times.

#include <array>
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
#include <openssl/sha.h>

#include "fuzz_hub.hpp"
#include "memory_websocket.hpp"
#include "pc_key.hpp"
#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_session.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_window.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"

namespace {

namespace asio = boost::asio;
using kiv::hub::Hub;
using kiv::protocol::PairReply;
using kiv::protocol::PairRequest;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
}

const std::string right_code = "482913";
const std::string wrong_code = "482914";
const std::string new_pc = "pc-fuzz-new";
const std::string known_pc = "pc-fuzz-known";

kiv::protocol::DeviceInfo info_of(const std::string& id) {
    return kiv::protocol::DeviceInfo{id, "host-" + id, "Debian GNU/Linux 12", "1.0.0", std::nullopt, std::nullopt};
}

// One hub for the whole run with one PC already in the lab.
struct World {
    World() {
        hub = kiv::hub::testing::open_fuzz_hub(clock);
        if (!kiv::hub::admit_pc(*hub, info_of(known_pc), kiv::hub::testing::make_pc_key(known_pc).csr_pem)) {
            std::abort();
        }
        csr_pem = kiv::hub::testing::make_pc_key(new_pc).csr_pem;
        auto der = kiv::security::load_certificate_request_pem(csr_pem);
        if (!der) std::abort();
        csr_der = *der;
    }
    std::shared_ptr<kiv::hub::ManualClock> clock = std::make_shared<kiv::hub::ManualClock>();
    std::shared_ptr<Hub> hub;
    std::string csr_pem;
    kiv::security::Der csr_der;
};

World& world() {
    static World w;
    return w;
}

void run_until_idle(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

// The hub told the PC its tag verified: it waits, or has its certificate.
bool verified_so_far(const kiv::hub::testing::MemoryWebSocket& ws) {
    for (const auto& frame : ws.written()) {
        auto reply = kiv::protocol::read_pair_reply(frame.data);
        if (reply && (std::holds_alternative<PairReply::Waiting>(reply->value) ||
                      std::holds_alternative<PairReply::Approved>(reply->value))) {
            return true;
        }
    }
    return false;
}

// The window as the counts see it.
struct WindowFacts {
    bool open = false;
    std::string code;
    std::uint32_t failures = 0;
    std::uint32_t pairing = 0;
    bool fixed = false;
    std::uint64_t expires_at = 0;
};

WindowFacts window_facts(Hub& hub) {
    return pairing_desk(hub).pairing.read([&](const auto& pairing) -> WindowFacts {
        if (!pairing.window) return {};
        const auto& w = *pairing.window;
        return {true, w.code, w.failures, w.pairing, w.approves_by_itself, w.expires_at};
    });
}

// Everything an input may leave behind goes, so each input starts alike.
void reset(World& w) {
    {
        pairing_desk(*w.hub).pairing.write([&](auto& pairing) {
            pairing.window.reset();
            pairing.waiting.clear();
        });
    }
    {
        w.hub->devices.write([&](auto& devices) { devices.erase(new_pc); });
    }
    auto lock = w.hub->store->lock();
    for (const char* sql : {"DELETE FROM certs WHERE device_id = ?1", "DELETE FROM devices WHERE id = ?1"}) {
        auto stmt = lock->prepare(sql);
        if (!stmt) std::abort();
        stmt->bind(1, std::string_view(new_pc));
        if (!stmt->run()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every session logs its attempt; the run needs none of it.
    kiv::log::init_logging(kiv::log::parse_filter("off"));
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& w = world();
    auto& hub = w.hub;
    const auto now = w.clock->now_ms();
    const std::uint32_t failures_at_start = (data[0] >> 2 & 7) % 5;
    const std::uint32_t places_at_start = data[1] % 12;
    {
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            switch (data[0] & 3) {
                case 0: break;
                case 1: pairing.window = kiv::hub::PairingWindow{right_code, now + 600'000, failures_at_start, false,
                                                                       places_at_start};
                    break;
                case 2: pairing.window = kiv::hub::PairingWindow{right_code, now + 600'000, 0, true, places_at_start};
                    break;
                case 3: pairing.window = kiv::hub::PairingWindow{right_code, now, failures_at_start, false,
                                                                       places_at_start};
                    break;
            }
        });
    }

    asio::io_context io;
    auto ws = std::make_shared<kiv::hub::testing::MemoryWebSocket>(kiv::hub::connection_strand(io.get_executor()));
    bool ended = false;
    asio::co_spawn(ws->executor(), kiv::hub::pairing_session(hub, ws, asio::ip::make_address("198.51.100.7")),
                   [&ended](std::exception_ptr error) {
                       if (error) std::abort();
                       ended = true;
                   });
    run_until_idle(io);

    std::optional<kiv::security::PairingExchange> exchange;
    bool joined = false;          // the session took a place
    bool window_touched = false;  // the admin closed the window meanwhile
    bool approved = false;        // an admin approved a waiting PC
    const WindowFacts first = window_facts(*hub);
    std::size_t at = 2;
    while (at + 4 <= size) {
        const std::uint8_t kind = data[at] % 6;
        const std::size_t length = (std::size_t{data[at + 1]} << 16) | (std::size_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        const std::size_t taken = std::min(length, size - at);
        const std::string bytes(reinterpret_cast<const char*>(data + at), taken);
        at += taken;
        const std::uint8_t choice = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);

        const WindowFacts before = window_facts(*hub);
        switch (kind) {
            case 0: ws->push_text(bytes); break;
            case 1: ws->push_binary(bytes); break;
            case 2: {
                // The PC's random bytes, hashed from the input: a kernel
                // never hands out the all-zero bytes a fuzzer would.
                std::array<std::uint8_t, 64> random{};
                SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), random.data());
                auto [state, message] =
                    kiv::security::pairing_start_with((choice & 1) != 0 ? right_code : wrong_code, random);
                exchange.emplace(std::move(state));
                const PairRequest start{PairRequest::Start{kiv::protocol::agent_protocol_version,
                                                           info_of((choice & 2) != 0 ? known_pc : new_pc),
                                                           kiv::to_hex(message)}};
                ws->push_text(kiv::protocol::pair_request_json(start));
                break;
            }
            case 3: {
                std::optional<kiv::security::PairingKeys> keys;
                if (exchange) {
                    for (const auto& frame : ws->written()) {
                        auto reply = kiv::protocol::read_pair_reply(frame.data);
                        auto* challenge = reply ? std::get_if<PairReply::Challenge>(&reply->value) : nullptr;
                        if (!challenge) continue;
                        const auto peer = kiv::from_hex(challenge->pake);
                        if (!peer) fail("the challenge carries hex");
                        auto finished = kiv::security::pairing_finish(std::move(*exchange), *peer);
                        exchange.reset();
                        if (finished) keys = std::move(*finished);
                        break;
                    }
                }
                kiv::security::PairingTag tag{};
                if (keys) tag = kiv::security::pairing_tag(*keys, kiv::security::certificate_request_label, w.csr_der);
                if ((choice & 1) != 0) tag[0] ^= 1;
                const PairRequest csr{PairRequest::Csr{w.csr_pem, kiv::to_hex(tag)}};
                ws->push_text(kiv::protocol::pair_request_json(csr));
                break;
            }
            case 4: {
                std::optional<kiv::hub::WaitingPc> waiting;
                {
                    pairing_desk(*hub).pairing.write([&](auto& pairing) {
                        if (!pairing.waiting.empty()) {
                            const auto id = pairing.waiting.begin()->first;
                            waiting = kiv::hub::take_pairing_request(pairing, id);
                        }
                    });
                }
                if (!waiting) break;
                kiv::hub::PairingDecision decision;
                if ((choice & 1) != 0) {
                    auto cert = kiv::hub::admit_pc(*hub, waiting->info, waiting->csr_pem);
                    if (!cert) fail("an approved request is admitted");
                    decision.cert_pem = *cert;
                    approved = true;
                } else {
                    decision.refused = std::string(kiv::hub::declined_text);
                }
                kiv::hub::answer_pairing(waiting->answer, std::move(decision));
                break;
            }
            case 5: {
                pairing_desk(*hub).pairing.write([&](auto& pairing) {
                    if (pairing.window) window_touched = true;
                    pairing.window.reset();
                });
                break;
            }
        }
        run_until_idle(io);

        const WindowFacts after = window_facts(*hub);
        // A place taken shows as one more attempt in progress; when the
        // attempt ended wrong within the same step, as one more wrong code or
        // as the window withdrawn by it.
        if (before.open && after.open && (after.pairing > before.pairing || after.failures > before.failures)) {
            joined = true;
        }
        if (before.open && !after.open && kind != 5 && before.expires_at > now) joined = true;
        if (after.open && after.failures > 4) fail("the fifth wrong code withdraws the code");
        if (before.open && after.open && (after.failures < before.failures || after.failures > before.failures + 1)) {
            fail("the wrong-code count moves by one wrong code at a time");
        }
        if (before.fixed && after.open && after.failures != before.failures) {
            fail("the development window counts no wrong code");
        }
        if (after.failures > before.failures && verified_so_far(*ws)) fail("a verified tag is no wrong code");
        if (before.open && !after.open && kind != 5 && before.expires_at > now &&
            (before.fixed || before.failures != 4)) {
            fail("only the fifth wrong code withdraws an open window");
        }
    }
    ws->close_inbound();
    io.restart();
    io.run();
    if (!ended) fail("the session ends when the PC goes");

    // What the PC was told.
    bool verified = false;
    bool certificate = false;
    for (const auto& frame : ws->written()) {
        if (frame.kind != kiv::hub::testing::WrittenFrame::Kind::text) continue;
        auto reply = kiv::protocol::read_pair_reply(frame.data);
        if (!reply) fail("the hub's replies read back");
        if (std::holds_alternative<PairReply::Waiting>(reply->value)) verified = true;
        if (std::holds_alternative<PairReply::Approved>(reply->value)) verified = certificate = true;
    }
    const WindowFacts last = window_facts(*hub);
    if (certificate && !approved && !first.fixed) fail("no certificate without an approval");
    if (last.open && last.pairing != places_at_start) fail("no pairing place left taken");
    // The count moved only by this session's one attempt, and only when it
    // took a place and its tag never verified.
    if (first.open && !window_touched) {
        const bool counted = joined && !verified && !first.fixed;
        if (last.open) {
            if (last.failures != first.failures + (counted ? 1 : 0)) fail("the wrong-code count follows the attempt");
        } else if (first.expires_at > now && !(counted && first.failures == 4)) {
            fail("only the fifth wrong code withdraws an open window");
        }
    }
    {
        // A waiting PC whose session went is no longer waiting.
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            std::vector<std::string> ids;
            for (const auto& [id, waiting] : pairing.waiting) ids.push_back(id);
            for (const auto& id : ids) {
                if (kiv::hub::take_pairing_request(pairing, id)) fail("a gone session leaves no waiting PC");
            }
        });
    }
    reset(w);
    return 0;
}
