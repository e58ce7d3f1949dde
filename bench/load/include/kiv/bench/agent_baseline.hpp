#pragma once

// The simplest server that does what the hub does for idle PCs and for
// their pictures, measured in the same run: Beast over the hub's own TLS
// settings on the PC side, reached by the same simulated PCs the same way.
// It answers each hello with a welcome, reads every text message and parses
// it (nlohmann, strict), counting the state reports; on its console side
// (plain WebSocket, as the hub's console endpoint on loopback) it sends each
// picture to the consoles that watch its PC, framed as the hub frames it.
// For the lock it sends one command frame to every PC and waits for each
// PC's ack and the state report that follows it.
// Nothing else: no store, no rules, no events.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kiv/bench/baseline.hpp"
#include "kiv/common/error.hpp"

namespace kiv::bench {

// A PC's thumbnail frame as a console receives it: tag, version, the id's
// length and the id, then the PC's frame from its time taken on. None when
// the frame is not a thumbnail or the id does not fit.
std::optional<std::vector<std::uint8_t>> console_picture_frame(std::string_view device_id,
                                                                std::span<const std::uint8_t> agent_frame);

// What one PC has sent back for a round's command: its ack, then a state
// report. Messages before the ack (an idle PC's regular report) and acks of
// other commands do not count.
struct CommandAnswer {
    std::string command_id;  // the round's; empty when no round waits
    bool acked = false;
    bool ok = false;
    // Takes one parsed message; true when it completes the answer, which
    // then waits for no other.
    bool take(const nlohmann::json& message);
};

// The PCs' TLS: Asio's ssl::stream (two 17 KB buffers and a 34 KB pipe to
// OpenSSL per connection), or the bare stream of bare_tls_stream.hpp that
// holds only OpenSSL's own objects, as the hub's does: for memory per PC.
enum class PcTls { asio_stream, bare };

class AgentBaseline {
public:
    // Listens on two loopback ports; its `threads` are named "kiv-baseline"
    // and run on `cpus` when given, like the hub's.
    static Result<std::unique_ptr<AgentBaseline>> start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                        std::optional<std::string> cpus,
                                                        PcTls pc_tls = PcTls::asio_stream);
    ~AgentBaseline();
    std::uint16_t agent_port() const;
    std::uint16_t console_port() const;
    // State reports read and parsed.
    std::uint64_t state_reports() const;
    // Text messages that were not JSON.
    std::uint64_t unreadable() const;
    // Picture bytes written to consoles, and pictures a console was too far
    // behind to take.
    std::uint64_t relayed_bytes() const;
    std::uint64_t dropped_pictures() const;
    // CPU time of its own threads (user and system), in seconds.
    double cpu_seconds() const;
    // PCs that said hello and are still connected.
    std::size_t connected_pcs() const;

    // Writes `frame` (a command whose id is `command_id`) to each connected
    // PC named in `targets` and waits until each has sent its ack and then a
    // state report, each read and parsed. The time from the first write to
    // the last answer; fails when a target is not connected.
    struct Round {
        std::chrono::nanoseconds took{0};
        std::size_t pcs = 0;
        std::size_t acked_ok = 0;
    };
    Result<Round> command_round(const std::string& frame, const std::string& command_id,
                                const std::vector<std::string>& targets,
                                std::chrono::steady_clock::time_point deadline);
    struct State;

private:
    AgentBaseline() = default;
    std::shared_ptr<State> state_;
};

// CPU seconds of these threads of this process, from their CPU clocks.
double threads_cpu_seconds(std::span<const pthread_t> threads);

}  // namespace kiv::bench
