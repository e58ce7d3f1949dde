// kiv-hub as a child process: classes and presenting from independent
// WebSocket consoles (python3-websockets), hub.db read back with sqlite3,
// and the slide log lines in the program's own output.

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

unsigned short unused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class PresentingHub {
public:
    PresentingHub(const std::vector<std::string>& args, const fs::path& out) : out_(out) {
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
    ~PresentingHub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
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

TEST(PresentingProgram, ClassesPresentingAndSlidesFromConsoles) {
    testing::TempDir dir;
    const auto console_port = std::to_string(unused_port());
    const auto data = dir.path() / "data";
    PresentingHub hub({"--data-dir", data.string(), "--console-bind", "127.0.0.1:" + console_port, "--agent-bind",
                       "127.0.0.1:" + std::to_string(unused_port())},
                      dir.path() / "hub.log");
    ASSERT_TRUE(hub.wait_for_log("hub: console on 127.0.0.1:" + console_port, 20s)) << hub.out();

    const auto command = testing::python3() + " " + KIV_PRESENTING_SCENARIOS + " " + console_port + " " +
                         (data / "hub.db").string() + " > " + (dir.path() / "scenarios").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(dir.path() / "scenarios");

    const auto log = hub.out();
    const std::vector<std::string> lines{
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide of 2561\u00d71440 is not allowed console=",
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide frame too short console=",
        " WARN kiv_hub: bad picture of the teacher's screen dropped: slide is not a JPEG console=",
        "DEBUG kiv_hub: a picture from a console that is not presenting dropped console=",
    };
    for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Frame bytes never reach the log.
    EXPECT_EQ(log.find("PNG"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hub
