#pragma once

// A real kiv-hub process for a load run: started on two loopback ports that
// were free a moment before, its log kept in a file, its memory and CPU read
// from /proc, stopped with SIGTERM.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/error.hpp"

namespace kiv::bench {

// kiv-hub takes its addresses as options; the app's embedded hub from
// KIV_HUB_BIND and KIV_AGENT_BIND, as the app gives them.
enum class HubKind { kiv_hub, embedded };

struct HubLaunch {
    std::filesystem::path binary;
    std::filesystem::path data_dir;
    std::filesystem::path log_file;
    // "0,1": the hub runs on these cores only (taskset), so its figures are
    // those of a small machine whatever the driver's own load.
    std::optional<std::string> cpus;
    HubKind kind = HubKind::kiv_hub;
    std::vector<std::string> extra_args;  // kiv-hub only, after its addresses
    // kiv-hub --console-tls: consoles reach it over TLS, as through a bridge.
    bool console_tls = false;
    // SPDLOG_LEVEL of the hub; the soak counts its INFO lines.
    std::string log_level = "warn";
};

// A loopback port nobody listened on when asked.
std::uint16_t free_loopback_port();

class HubProcess {
public:
    // Returns once the process has been started; wait_ready() waits for it
    // to serve.
    static Result<HubProcess> start(const HubLaunch& launch);
    HubProcess(HubProcess&& other) noexcept;
    HubProcess& operator=(HubProcess&&) = delete;
    HubProcess(const HubProcess&) = delete;
    ~HubProcess();

    // Waits until GET /health on the console port answers 200; with
    // console TLS, until the port accepts a TCP connection.
    Status wait_ready(std::chrono::steady_clock::time_point deadline) const;
    // Stops it with SIGTERM and waits for its exit (SIGKILL after 10 s).
    // Its exit code, or minus the signal that ended it (0 when already stopped).
    int stop();
    // The exit as stop() gives it once the process ended on its own; none while it runs.
    std::optional<int> exited();

    pid_t pid() const { return pid_; }
    std::uint16_t console_port() const { return console_port_; }
    std::uint16_t agent_port() const { return agent_port_; }
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }

private:
    HubProcess() = default;
    pid_t pid_ = -1;
    std::uint16_t console_port_ = 0;
    std::uint16_t agent_port_ = 0;
    bool console_tls_ = false;
    std::chrono::steady_clock::time_point started_at_;
};

// One GET /health over plain HTTP on loopback; the status, or 0 when the
// port does not answer.
unsigned health_status(std::uint16_t port, std::chrono::milliseconds limit);
// True when a TCP connection to the loopback port opens.
bool port_accepts(std::uint16_t port);

// Resident memory in KiB (VmRSS) and CPU time (user + system) of a process.
struct ProcessSample {
    std::uint64_t rss_kib = 0;
    double cpu_seconds = 0;
    std::chrono::steady_clock::time_point at;
};
Result<ProcessSample> sample_process(pid_t pid);

// CPU of the process between two samples, in percent of one core.
double cpu_percent(const ProcessSample& before, const ProcessSample& after);

}  // namespace kiv::bench
