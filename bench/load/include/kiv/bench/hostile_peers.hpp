#pragma once

// Hostile peers from LAN addresses: each kind binds its sockets to one of
// the given addresses before connecting to the hub's loopback ports, so the
// hub applies its per-address limits. Every connection a kind makes ends in
// an outcome ("closed by the hub", "HTTP 429", "evicted", ...), counted by
// kind; each kind lists the outcomes the hub is meant to give it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/bench/fixture.hpp"

namespace kiv::bench {

// Fixture PCs the hostile agents use, after the well-behaved ones: the
// garbage agents first (as the misbehaving mode has them), then flooding,
// never-reading and oversized-frame agents.
inline constexpr unsigned hostile_agents = 28;

// "198.51.100.10-17" gives those eight addresses; none for a malformed range.
std::optional<std::vector<std::string>> address_range(const std::string& text);

struct HostileTally {
    // kind -> outcome -> connections (or attempts) that ended so
    std::map<std::string, std::map<std::string, std::uint64_t>> ends;
    // kind -> outcomes the hub is meant to give
    std::map<std::string, std::set<std::string>> expected;
    // Frames, requests or bytes a kind sent, for the report.
    std::map<std::string, std::uint64_t> sent;

    std::uint64_t total(const std::string& kind) const;
    // "kind: outcome" for every count outside the kind's expected set.
    std::vector<std::string> unexpected() const;
    // Kinds that never ended a single connection.
    std::vector<std::string> silent_kinds() const;
};

struct HostileSetup {
    std::vector<std::string> addresses;  // at least 8
    std::uint16_t console_port = 0;
    std::uint16_t agent_port = 0;
    LabFixture lab;
    unsigned first_pc = 0;  // the fixture PC number of the first hostile agent
    // PCs a never-reading console watches, so pictures flow to it.
    std::vector<std::string> watched;
    // A teacher account of the lab, aimed at by one wrong-PIN loop.
    std::string teacher_name;
};

class HostilePeers {
public:
    explicit HostilePeers(HostileSetup setup);
    ~HostilePeers();
    HostilePeers(const HostilePeers&) = delete;
    HostilePeers& operator=(const HostilePeers&) = delete;

    void start();
    // Stops every kind, closes what is still open and gives the counts.
    HostileTally stop();
    // The fixture ids of the agents that send thumbnails while watched.
    std::vector<std::string> thumbnail_pcs() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace kiv::bench
