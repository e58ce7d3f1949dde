// kiv-hub against a real avahi-daemon in a private network namespace: once
// started it is found with avahi-browse under "_talvek-kiv._tcp", with the
// lab's name and the start of its authority's fingerprint; SIGTERM withdraws
// the announcement and the program exits 0.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mdns_world.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::hub::testing::TempDir;
using kiv::hub::testing::run_command;
using kiv::hub::testing::shell_quote;
using kiv::hub::testing::world_folder;
using kiv::hub::testing::world_name;

// The script's error output is folded into `out`, so a failed assertion can print it.
kiv::hub::testing::CommandOutput world(const std::string& command) {
    return run_command(std::string(KIV_MDNS_SERVICES_SCRIPT) + " " + command + " " + world_name() + " 2>&1");
}

// A file that does not exist yet reads as empty text, which lets the polling helpers start before
// the hub or the browser has written anything.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Found {
    std::string host;
    std::string address;
    int port = 0;
};

// Resolved instances of the hub's service type, by instance name.
std::map<std::string, Found> browse() {
    const auto ran = run_command("timeout 20 avahi-browse -rtp _talvek-kiv._tcp 2>/dev/null");
    std::map<std::string, Found> found;
    for (const auto& service : kiv::hub::testing::resolved_services(ran.out)) {
        // Several records under one instance name collapse into one entry, the last one read.
        found[service.name] = {service.host, service.address, service.port};
    }
    return found;
}

// Browses at least once and gives back the last result even when `done` never held, so the caller
// has to check it again. The deadline is looked at only between browses, and one browse may itself
// take up to 20 s.
template <class Done>
std::map<std::string, Found> browse_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto services = browse();
    while (!done(services) && std::chrono::steady_clock::now() < deadline) services = browse();
    return services;
}

// Each test runs inside the lab's network namespace with at most one hub process. The fields
// record how far the setup got, so TearDown undoes just that much, also after a skip or a failed
// assertion.
class KivHubAnnouncement : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the mDNS tests make a network namespace and need root";
        const auto started = world("start");
        ASSERT_EQ(started.status, 0) << started.out;
        started_ = true;
        // Opened before setns, because afterwards this path would name the lab's namespace and
        // there would be no way back.
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int lab = ::open(("/run/netns/" + world_name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lab, 0);
        // Moves only the calling thread; the hub and the shell commands started from it later
        // inherit the namespace.
        ASSERT_EQ(::setns(lab, CLONE_NEWNET), 0);
        ::close(lab);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + world_folder() + "/bus").c_str(), 1);
    }
    void TearDown() override {
        // The hub goes first, then the thread returns home, and only then is the world stopped, so
        // neither is still inside the namespace.
        if (hub_ > 0) {
            ::kill(hub_, SIGKILL);
            ::waitpid(hub_, nullptr, 0);
        }
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        if (started_) world("stop");
    }

    // kiv-hub in the namespace, on the test's bus, its output in `log`.
    void start_hub(const fs::path& data, const fs::path& log) {
        hub_ = ::fork();
        if (hub_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("KIV_REPORT_URL", "off", 1);
            ::setenv("SPDLOG_LEVEL", "debug", 1);
            std::string binary = KIV_HUB_BINARY;
            std::vector<std::string> args = {binary, "--data-dir", data.string(), "--console-bind", "127.0.0.1:7400",
                                             "--agent-bind", "0.0.0.0:7401"};
            std::vector<char*> argv;
            // The pointers lead into the strings of `args`, which must stay unchanged until execv.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // Polls without blocking and gives the exit code, or 128 plus the signal number: an end by
    // SIGKILL (9) reads as 137, so 0 can only mean a normal exit. Nothing comes back when the
    // limit passes.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(hub_, &status, WNOHANG) == hub_) {
                // The process is reaped and its number may be reused, so TearDown must not signal
                // it.
                hub_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    bool wait_for_log(const fs::path& log, const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (read_file(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    pid_t hub_ = -1;
    int home_ = -1;
    bool started_ = false;
};

TEST_F(KivHubAnnouncement, FoundWhileRunningAndWithdrawnOnSigterm) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto log = dir.path() / "hub.log";
    start_hub(data, log);
    ASSERT_TRUE(wait_for_log(log, "announcing the hub on the LAN (mDNS)")) << read_file(log);

    // The instance name carries the first six hex digits of the authority's
    // fingerprint, worked out here by openssl from the data folder's ca.crt.
    const auto fp = run_command("openssl x509 -in " + shell_quote((data / "ca.crt").string()) +
                                " -outform DER | sha256sum");
    ASSERT_EQ(fp.status, 0);
    // sha256sum prints the digest first, so its first six characters are the ones wanted.
    const auto fp6 = fp.out.substr(0, 6);
    const auto instance = "Computer Lab 1 (" + fp6 + ")";

    auto services = browse_until([&](const auto& s) { return s.contains(instance); });
    ASSERT_TRUE(services.contains(instance)) << read_file(log);
    // This is the port of --agent-bind, not the console's 7400.
    EXPECT_EQ(services[instance].port, 7401);
    EXPECT_EQ(services[instance].host, "talvek-kiv-" + fp6 + ".local");
    EXPECT_EQ(services[instance].address, "198.51.100.7");

    // A browser that keeps running sees the instance come and then go.
    const auto events = dir.path() / "browse";
    // Runs in the background with its output in a file, so the command returns at once and prints
    // the process number. The timeout ends the browser if a failed assertion leaves the test
    // early.
    const auto browser = run_command("timeout 60 avahi-browse -p _talvek-kiv._tcp > " +
                                     shell_quote(events.string()) + " 2>&1 & echo $!");
    ASSERT_EQ(browser.status, 0);
    const pid_t browser_pid = std::stoi(browser.out);
    // In a line of parsable output, field 0 is the event sign and field 3 the escaped instance
    // name. The line is split first and the name unescaped afterwards.
    const auto seen = [&](char sign) {
        std::istringstream lines(read_file(events));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            std::string field;
            while (std::getline(split, field, ';')) fields.push_back(field);
            if (fields.size() >= 4 && fields[0] == std::string(1, sign) && kiv::hub::testing::unescape_avahi(fields[3]) == instance) return true;
        }
        return false;
    };
    const auto wait_seen = [&](char sign) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!seen(sign) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return seen(sign);
    };
    // The browser must have seen the instance before the hub stops, or there would be no removal
    // for it to report.
    EXPECT_TRUE(wait_seen('+')) << read_file(events);

    ::kill(hub_, SIGTERM);
    // One second more than the 5 s the hub's graceful shutdown may take.
    EXPECT_EQ(wait_exit(6s), 0) << read_file(log);
    EXPECT_TRUE(wait_seen('-')) << "no removal seen: " << read_file(events);
    ::kill(browser_pid, SIGTERM);

    // A new browse confirms the withdrawal independently of the browser that was already running.
    services = browse_until([&](const auto& s) { return !s.contains(instance); });
    EXPECT_FALSE(services.contains(instance)) << "still announced after kiv-hub ended";
}

}  // namespace
