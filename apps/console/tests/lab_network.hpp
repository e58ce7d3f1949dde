#pragma once

// What the tests on the two-computer network of tests/two_labs.sh share:
// programs started in the lab namespace (their output in a file, stopped by
// pid), a lab computer's data folder and its kiv-hub. The including program
// defines KIV_HUB_BINARY and KIV_CONSOLE_TEST_DIR.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_fixtures.hpp"
#include "kiv/bridge/probed_lab.hpp"

namespace kiv::console::testing {

using bridge::testing::TempDir;

// The argv run in the lab namespace (KIV_LAB_NETNS).
std::vector<std::string> in_lab(std::vector<std::string> argv);

std::string file_text(const std::filesystem::path& path);

// A TCP connection to host:port is accepted.
bool reachable(const std::string& host, unsigned short port);

class Program {
public:
    Program(const std::vector<std::string>& argv, std::filesystem::path log);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { stop(); }
    void stop();
    std::string log() const { return file_text(log_); }
    bool wait_for_log(std::string_view needle, std::chrono::seconds deadline = std::chrono::seconds(30)) const;

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// A lab computer's data folder: its own authority, made by the first start.
struct LabData {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    int starts = 0;

    // The authority as the probe and the pins write it.
    bridge::ProbedLab pinned_form() const;
};

enum class Serve { tls, plain };

inline constexpr std::string_view admin_name = "Ada";
inline constexpr std::string_view admin_pin = "482915";

// kiv-hub in the lab namespace, consoles on host:7400 and PCs on host:7401.
// A data folder never started before gets its first admin over the lab
// computer's own loopback first (tests/lab_console.py), unless `admin` is
// false.
class LabHub {
public:
    LabHub(LabData& lab, const std::string& host, Serve serve = Serve::tls, bool admin = true);
    void stop() { program_->stop(); }
    std::string log() const { return program_->log(); }

private:
    std::optional<Program> program_;
};

}  // namespace kiv::console::testing
