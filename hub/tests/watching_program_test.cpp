// kiv-hub as a child process with two PCs known from hub.db but not
// connected, driven by independent websockets consoles.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binding to port 0 lets the kernel choose a free port; the acceptor closes on return, which frees
// the number for the hub to bind.
unsigned short unused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Owns one hub process. Its stdout and stderr share one file, which wait_for_log and out read
// back, and the destructor kills and reaps it, so a failed ASSERT leaves no process behind.
class WatchedHub {
public:
    WatchedHub(const std::vector<std::string>& args, fs::path out) : out_(std::move(out)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // From here to _exit the code runs in the child, so the redirection and the
            // environment changes do not touch the test process. If execv fails, 127 ends the
            // child without running the test's exit handlers.
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("KIV_REPORT_URL", "off", 1);
            ::setenv("SPDLOG_LEVEL", "debug", 1);
            std::string binary = KIV_HUB_BINARY;
            // argv holds pointers into these strings because execv takes non-const char pointers,
            // so the copy must stay unchanged until the exec.
            std::vector<std::string> copy = args;
            std::vector<char*> argv{binary.data()};
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~WatchedHub() { stop(SIGKILL); }
    // Ends the process and waits for it.
    void stop(int signal = SIGTERM) {
        // Covers a failed fork and a second call: after first.stop() the destructor finds -1 here.
        // Passing -1 to kill would signal every process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (file_text(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string out() const { return file_text(out_); }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// Gives the script's exit code, or -1 when the shell did not exit normally. The script's output
// goes to the given file, for the failure message.
int run_scenarios(const std::string& args, const fs::path& out) {
    const auto command = testing::python3() + " " + KIV_WATCHING_SCENARIOS + " " + args + " > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WatchingProgram, WatchLiveViewControlAndInputFromConsoles) {
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    const auto hub_db = (data / "hub.db").string();
    // The data directory is the same for both hubs, while each call picks a new agent port.
    auto args = [&](const std::string& console_port) {
        return std::vector<std::string>{"--data-dir", data.string(), "--console-bind", "127.0.0.1:" + console_port,
                                        "--agent-bind", "127.0.0.1:" + std::to_string(unused_port())};
    };
    {
        // The first hub is stopped before seeding, so the script changes hub.db with no hub
        // running on it and the second hub starts from the seeded file.
        const auto port = std::to_string(unused_port());
        WatchedHub first(args(port), dir.path() / "first.log");
        ASSERT_TRUE(first.wait_for_log("hub: console on 127.0.0.1:" + port, 20s)) << first.out();
        first.stop();
    }
    ASSERT_EQ(run_scenarios("seed " + hub_db, dir.path() / "seed"), 0) << file_text(dir.path() / "seed");

    const auto port = std::to_string(unused_port());
    WatchedHub hub(args(port), dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log("hub: console on 127.0.0.1:" + port, 20s)) << hub.out();
    EXPECT_EQ(run_scenarios("run " + port + " " + hub_db, dir.path() / "run"), 0) << file_text(dir.path() / "run");

    const auto log = hub.out();
    EXPECT_NE(log.find("bad input dropped"), std::string::npos) << log;
    // One bad batch, one line.
    EXPECT_EQ(log.find("bad input dropped"), log.rfind("bad input dropped"));
}

}  // namespace
}  // namespace kiv::hub
