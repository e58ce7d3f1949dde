#pragma once

// The simplest server that does what the hub does for idle PCs and for
// their pictures, measured in the same run: Beast over the hub's own TLS
// settings on the PC side, reached by the same simulated PCs the same way.
// It answers each hello with a welcome, reads every text message and parses
// it (nlohmann, strict), counting the state reports; on its console side
// (plain WebSocket, as the hub's console endpoint on loopback) it sends each
// picture to the consoles that watch its PC, framed as the hub frames it.
// Nothing else: no store, no rules, no events.

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/bench/baseline.hpp"
#include "kiv/common/error.hpp"

namespace kiv::bench {

// A PC's thumbnail frame as a console receives it: tag, version, the id's
// length and the id, then the PC's frame from its time taken on. None when
// the frame is not a thumbnail or the id does not fit.
std::optional<std::vector<std::uint8_t>> console_picture_frame(std::string_view device_id,
                                                                std::span<const std::uint8_t> agent_frame);

class AgentBaseline {
public:
    // Listens on two loopback ports; its `threads` are named "kiv-baseline"
    // and run on `cpus` when given, like the hub's.
    static Result<std::unique_ptr<AgentBaseline>> start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                        std::optional<std::string> cpus);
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
    struct State;

private:
    AgentBaseline() = default;
    std::shared_ptr<State> state_;
};

// CPU seconds of these threads of this process, from their CPU clocks.
double threads_cpu_seconds(std::span<const pthread_t> threads);

}  // namespace kiv::bench
