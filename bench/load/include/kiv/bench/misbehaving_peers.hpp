#pragma once

// Peers that do everything wrong while the well-behaved PCs work: TCP
// connections to the PC port that never start TLS, TLS clients that stop
// after their ClientHello, admitted PCs that send garbage frames, and
// signed-in consoles that never read. Each kind keeps its numbers up for
// the whole run, opening a new connection when the hub closes one.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "kiv/bench/fixture.hpp"

namespace kiv::bench {

struct MisbehaviourCounts {
    std::uint64_t half_open = 0;            // TCP connections opened
    std::uint64_t stalled_tls = 0;          // ClientHellos sent and left
    std::uint64_t garbage_connections = 0;  // /agent connections opened
    std::uint64_t garbage_frames = 0;
    std::uint64_t deaf_consoles = 0;
};

class MisbehavingPeers {
public:
    // Garbage agents use the fixture's PCs first_garbage ... (count of them).
    MisbehavingPeers(std::uint16_t console_port, std::uint16_t agent_port, LabFixture lab, unsigned first_garbage,
                     unsigned garbage_count);
    ~MisbehavingPeers();
    MisbehavingPeers(const MisbehavingPeers&) = delete;
    MisbehavingPeers& operator=(const MisbehavingPeers&) = delete;

    void start();
    MisbehaviourCounts stop();

private:
    void half_open_loop();
    void stalled_tls_loop();
    void garbage_loop();
    void deaf_consoles();

    std::uint16_t console_port_;
    std::uint16_t agent_port_;
    LabFixture lab_;
    unsigned first_garbage_;
    unsigned garbage_count_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> half_open_{0};
    std::atomic<std::uint64_t> stalled_tls_{0};
    std::atomic<std::uint64_t> garbage_connections_{0};
    std::atomic<std::uint64_t> garbage_frames_{0};
    std::atomic<std::uint64_t> deaf_consoles_{0};
    std::vector<std::thread> threads_;
};

}  // namespace kiv::bench
