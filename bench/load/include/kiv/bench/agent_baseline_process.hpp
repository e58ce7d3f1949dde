#pragma once

// The idle baseline (AgentBaseline) alone in a process,
// kiv-bench-agent-baseline, so that its memory per PC is read from /proc as
// the hub's is, with nothing of the driver's simulated PCs in it. The
// program says "ports <agent> <console>" once it listens; each "counts"
// line on its input it answers with "counts <state reports> <unreadable>
// <PCs connected>"; it ends when its input closes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"

namespace kiv::bench {

struct BaselinePorts {
    std::uint16_t agent = 0;
    std::uint16_t console = 0;
};
struct BaselineCounts {
    std::uint64_t reports = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t connected = 0;
};

// The program's two answers, written and read back.
std::string ports_line(const BaselinePorts& ports);
std::string counts_line(const BaselineCounts& counts);
std::optional<BaselinePorts> read_ports_line(std::string_view line);
std::optional<BaselineCounts> read_counts_line(std::string_view line);

struct AgentBaselineLaunch {
    std::filesystem::path binary;    // kiv-bench-agent-baseline
    std::filesystem::path hub_data;  // its lab authority signs the baseline's certificate
    std::filesystem::path log_file;  // the program's standard error
    unsigned threads = 4;
    std::optional<std::string> cpus;  // "0,1", like the hub's
};

class AgentBaselineProcess {
public:
    // Returns once the program listens.
    static Result<std::unique_ptr<AgentBaselineProcess>> start(const AgentBaselineLaunch& launch,
                                                               std::chrono::steady_clock::time_point deadline);
    AgentBaselineProcess(const AgentBaselineProcess&) = delete;
    AgentBaselineProcess& operator=(const AgentBaselineProcess&) = delete;
    // Closes its input and waits for its end (SIGKILL after 10 s).
    ~AgentBaselineProcess();

    pid_t pid() const { return pid_; }
    const BaselinePorts& ports() const { return ports_; }
    Result<BaselineCounts> counts(std::chrono::steady_clock::time_point deadline);

private:
    AgentBaselineProcess() = default;
    Result<std::string> read_line(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;  // read past the last line
    BaselinePorts ports_;
};

}  // namespace kiv::bench
