// kiv-hub as a child process driven by an independent WebSocket console
// (python3-websockets): the usage-report requests and upload frames, with
// hub.db read back and changed by python's sqlite3.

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

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class SharesHubProcess {
public:
    SharesHubProcess(const std::vector<std::string>& args, const fs::path& out) : out_(out) {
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
    ~SharesHubProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (read_file(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string out() const { return read_file(out_); }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

TEST(SharesProgram, UsageRequestsAndUploadFramesFromAConsole) {
    testing::TempDir dir;
    const auto console_port = std::to_string(free_port());
    const auto data = dir.path() / "data";
    SharesHubProcess hub({"--data-dir", data.string(), "--console-bind", "127.0.0.1:" + console_port,
                          "--agent-bind", "127.0.0.1:" + std::to_string(free_port())},
                         dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log("hub: console on 127.0.0.1:" + console_port, 20s)) << hub.out();

    const auto command = testing::python3() + " " + KIV_SHARES_SCENARIOS + " " + console_port + " " +
                         (data / "hub.db").string() + " > " + (dir.path() / "scenarios").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir.path() / "scenarios");

    // Each refused upload frame has its debug line under kiv_hub::shares.
    const auto log = hub.out();
    for (const char* line : {"kiv_hub::shares: upload frame dropped: not an upload frame",
                             "kiv_hub::shares: upload frame dropped: upload frame version 2 not understood",
                             "kiv_hub::shares: upload frame dropped: upload piece too large",
                             "kiv_hub::shares: upload for a share this console did not start dropped "
                             "share=00112233445566778899aabbccddeeff"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
}  // namespace kiv::hub
