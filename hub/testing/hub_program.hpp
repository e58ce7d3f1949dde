#pragma once

// kiv-hub as a child process for black-box tests: its output in a file the
// test reads, KIV_REPORT_URL off and debug logging. The including test
// program defines KIV_HUB_BINARY.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::hub::testing {

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned short unused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// kiv-hub's arguments for a lab in `data`, consoles on `console_port`
// and PCs on a free port, both on loopback.
inline std::vector<std::string> lab_hub_args(const std::filesystem::path& data, const std::string& console_port) {
    return {"--data-dir", data.string(), "--console-bind", "127.0.0.1:" + console_port,
            "--agent-bind", "127.0.0.1:" + std::to_string(unused_port())};
}

// What kiv-hub logs once its console listener takes connections.
inline std::string console_ready_line(const std::string& console_port) {
    return "hub: console on 127.0.0.1:" + console_port;
}

// Runs a Python scenario script, its output in `out`; its exit status, or
// -1 when it did not exit.
inline int run_script(const std::string& script, const std::string& args, const std::filesystem::path& out) {
    const auto command = python3() + " " + script + " " + args + " > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HubProgram {
public:
    HubProgram(const std::vector<std::string>& args, const std::filesystem::path& out) : out_(out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("KIV_REPORT_URL", "off", 1);
            ::setenv("SPDLOG_LEVEL", "debug", 1);
            std::string binary = KIV_HUB_BINARY;
            std::vector<std::string> copy = args;
            std::vector<char*> argv{binary.data()};
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    HubProgram(const HubProgram&) = delete;
    HubProgram& operator=(const HubProgram&) = delete;
    ~HubProgram() { stop(SIGKILL); }

    // Ends the process and waits for it.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (file_text(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string out() const { return file_text(out_); }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// Starts kiv-hub on a fresh lab, runs a console scenario script against its
// console port and hub.db (the script's exit status is checked here), and
// gives what the hub logged; nothing when the hub did not start.
inline std::optional<std::string> hub_log_after_scenarios(const std::string& script) {
    TempDir dir;
    const auto console_port = std::to_string(unused_port());
    const auto data = dir.path() / "data";
    HubProgram hub(lab_hub_args(data, console_port), dir.path() / "hub.log");
    if (!hub.wait_for_log(console_ready_line(console_port), std::chrono::seconds(20))) {
        ADD_FAILURE() << "kiv-hub did not start:\n" << hub.out();
        return std::nullopt;
    }
    const auto scenarios = dir.path() / "scenarios";
    EXPECT_EQ(run_script(script, console_port + " " + (data / "hub.db").string(), scenarios), 0)
        << file_text(scenarios);
    return hub.out();
}

}  // namespace kiv::hub::testing
