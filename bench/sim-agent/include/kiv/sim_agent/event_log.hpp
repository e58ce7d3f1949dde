#pragma once

// One JSON line per event of a simulated PC, to the --events file:
//   {"t_us":123456789,"pc":"pc-001","event":"received","type":"command",...}
// t_us is the monotonic clock in microseconds. Counters feed the summary
// line printed at exit. Safe to use from every I/O thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kiv/common/error.hpp"

namespace kiv::sim_agent {

using EventFields = nlohmann::ordered_json;

class EventLog {
public:
    // Without a path only the counters are kept.
    static kiv::Result<std::shared_ptr<EventLog>> open(const std::optional<std::filesystem::path>& path);

    void write(std::string_view pc, std::string_view event, const EventFields& fields = EventFields::object());

    // How often each event happened so far.
    std::map<std::string, std::uint64_t> counts() const;
    std::uint64_t count(std::string_view event) const;
    // True once the event happened at least `times`; false at the deadline.
    bool wait_for_count(std::string_view event, std::uint64_t times, std::chrono::steady_clock::time_point deadline) const;

    // {"event":"summary",...} with the counters and the given extra members.
    std::string summary_line(const EventFields& extra) const;

    static std::uint64_t monotonic_us();

private:
    EventLog() = default;

    mutable std::mutex lock_;
    mutable std::condition_variable written_;
    std::optional<std::ofstream> out_;
    std::map<std::string, std::uint64_t, std::less<>> counts_;
};

}  // namespace kiv::sim_agent
