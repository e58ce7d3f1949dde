// The app's embedded hub in a child process, inside a network namespace of
// the test's own so the default ports are free: it takes its addresses from
// the environment, serves /health on both listeners, and ends at once like
// the app (exit status 0, ports free again, its database intact). A PC port
// that is taken leaves the hub unstarted with the console port given back.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::run_command;

// A file that can't be opened yet gives an empty string, so the log can be polled before the child
// has created it.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each call overwrites `ec`, so the answer is the bind's own result. `host` has to be an address
// literal, because `make_address` throws on a name.
bool can_bind(const std::string& host, unsigned short port) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(host), port);
    acceptor.open(at.protocol(), ec);
    // Lets the bind succeed over finished connections still in TIME_WAIT, such as those curl
    // leaves. On Linux a listening socket still makes it fail.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(at, ec);
    return !ec;
}

// The embedded hub's start path as a task on a shared runtime that is never
// waited for; SIGTERM ends the process at once, as closing the app's window
// does.
pid_t start_child(const std::map<std::string, std::optional<std::string>>& environment,
                  const std::filesystem::path& data, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    // The parent leaves here, with -1 if the fork failed. The child never returns to the test: it
    // ends through `_Exit`, so the parent's test state is not torn down twice.
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Done while the child has a single thread, since `setenv` must not race with reads of the
    // environment, and before logging and the hub start.
    for (const auto& [name, value] : environment) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    log::init_logging();
    asio::io_context io;
    // Registered before the hub starts; without it SIGTERM would kill the child and `wait_exit`
    // would give 143, not 0. The pending wait also counts as work, so `run()` goes on even when
    // the hub was not started.
    asio::signal_set signals(io, SIGTERM);
    signals.async_wait([](boost::system::error_code, int) {
        // `_Exit` flushes no stdio buffers, and stdout going to a file is fully buffered, so log
        // text could be lost without this.
        std::fflush(stdout);
        std::_Exit(0);
    });
    start_task(io.get_executor(), start_embedded_hub(data), "embedded hub");
    std::vector<std::thread> threads;
    // With the `run()` below, three threads serve the context.
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    // Reached only if the context runs out of work; status 3 tells that apart from the handler's
    // 0. Returning instead would destroy joinable threads, which terminates the process.
    std::_Exit(3);
}

// Polls rather than blocks, so a child that hangs gives nullopt after `limit`. A death by signal
// is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// `text` may be any part of a line. A child that has ended is reaped here and gives false without
// using up the 20 s, so its pid must not be waited for again.
bool wait_for_line(const std::filesystem::path& log, const std::string& text, pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (read_all(log).find(text) != std::string::npos) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class EmbeddedHub : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest still calls `TearDown` after a skip; the empty `name_` and the -1 in `home_` then
        // make it do nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "makes a network namespace and needs root";
        name_ = "kivemb-" + std::to_string(::getpid());
        const auto made = run_command("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
        // Opened before `setns`, as afterwards this path would name the new namespace. `setns`
        // moves only the calling thread, but processes forked from it start in the same namespace.
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int lab = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lab, 0);
        ASSERT_EQ(::setns(lab, CLONE_NEWNET), 0);
        ::close(lab);
    }
    void TearDown() override {
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        if (!name_.empty()) run_command("ip netns del " + name_ + " 2>&1");
    }
    std::string name_;
    int home_ = -1;
};

TEST_F(EmbeddedHub, StartsFromTheEnvironmentServesHealthAndEndsAtOnce) {
    struct Case {
        std::string name;
        // nullopt removes the variable in the child, while an empty string sets it to empty; the
        // cases expect the default address for the first and a refused start for the second.
        std::map<std::string, std::optional<std::string>> environment;
        std::optional<std::string> taken_pc_address;  // held by the test while the hub starts
        // Matched as a substring, so some cases stop before the error text that follows.
        std::string line;
        bool serves;
    };
    const std::vector<Case> cases = {
        {"defaults", {{"KIV_HUB_BIND", std::nullopt}, {"KIV_AGENT_BIND", std::nullopt}}, std::nullopt,
         "INFO kiv_console_lib: embedded hub: console on 127.0.0.1:7400, agents on 0.0.0.0:7401", true},
        {"addresses from the environment",
         {{"KIV_HUB_BIND", "127.0.0.1:7410"}, {"KIV_AGENT_BIND", "127.0.0.1:7411"}}, std::nullopt,
         "INFO kiv_console_lib: embedded hub: console on 127.0.0.1:7410, agents on 127.0.0.1:7411", true},
        {"PC port taken", {{"KIV_HUB_BIND", std::nullopt}, {"KIV_AGENT_BIND", std::nullopt}}, "0.0.0.0",
         "WARN kiv_console_lib: embedded hub not started on 127.0.0.1:7400: ", false},
        {"empty console address", {{"KIV_HUB_BIND", ""}, {"KIV_AGENT_BIND", std::nullopt}}, std::nullopt,
         "WARN kiv_console_lib: embedded hub not started on : ", false},
        {"plain console on the network",
         {{"KIV_HUB_BIND", "0.0.0.0:7400"}, {"KIV_AGENT_BIND", std::nullopt}}, std::nullopt,
         "WARN kiv_console_lib: embedded hub not started on 0.0.0.0:7400: the console listener would be reachable "
         "from other computers without TLS; serve consoles of other computers with kiv-hub --console-tls, or set "
         "KIV_HUB_INSECURE_CONSOLE_ON_NETWORK=1 to accept PINs in clear", false},
        {"plain console on the network, allowed",
         {{"KIV_HUB_BIND", "0.0.0.0:7400"}, {"KIV_AGENT_BIND", std::nullopt},
          {"KIV_HUB_INSECURE_CONSOLE_ON_NETWORK", "1"}}, std::nullopt,
         "WARN kiv_console_lib: console listener is reachable from other computers without TLS", true},
        {"plain console on the network, switch not exactly 1",
         {{"KIV_HUB_BIND", "0.0.0.0:7400"}, {"KIV_AGENT_BIND", std::nullopt},
          {"KIV_HUB_INSECURE_CONSOLE_ON_NETWORK", "yes"}}, std::nullopt,
         "WARN kiv_console_lib: embedded hub not started on 0.0.0.0:7400: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto environment = c.environment;
        environment["KIV_REPORT_URL"] = "off";
        environment["SPDLOG_LEVEL"] = "info";
        // Keyed on the case's name, so renaming that case means changing it here too. The PC port
        // is the next one up: 7410 goes with 7411.
        const auto console_port = static_cast<unsigned short>(c.name == "addresses from the environment" ? 7410 : 7400);
        const auto pc_port = static_cast<unsigned short>(console_port + 1);

        std::optional<tcp::acceptor> taken;
        asio::io_context holder_io;
        // Bound before the fork so the port is already held when the hub starts. The child
        // inherits a copy of the socket.
        if (c.taken_pc_address) taken.emplace(holder_io, tcp::endpoint(asio::ip::make_address(*c.taken_pc_address), pc_port));

        const auto log = dir.path() / "log";
        const pid_t child = start_child(environment, dir.path() / "data", log);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(wait_for_line(log, c.line, child)) << read_all(log);

        const auto console_health = run_command("curl -s --max-time 10 http://127.0.0.1:" +
                                                std::to_string(console_port) + "/health");
        // When the test itself holds the PC port, nothing answers the TLS handshake, and
        // `--max-time` ends curl after 10 s.
        const auto pc_health = run_command("curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(pc_port) +
                                           "/health");
        if (c.serves) {
            ASSERT_TRUE(wait_for_line(log, "lab CA ready", child)) << read_all(log);
            EXPECT_EQ(console_health.out, "ok");
            EXPECT_EQ(pc_health.out, "ok");
        } else {
            // Not started: the console listener it had bound is given back.
            EXPECT_NE(console_health.out, "ok");
            // Checked while the child is still alive, so the port was released by the hub and not
            // by the end of its process.
            EXPECT_TRUE(can_bind("127.0.0.1", console_port));
        }

        ::kill(child, SIGTERM);
        EXPECT_EQ(wait_exit(child, 5s), 0) << read_all(log);
        // The test's own socket would otherwise make the PC port check below fail.
        taken.reset();
        EXPECT_TRUE(can_bind("127.0.0.1", console_port));
        EXPECT_TRUE(can_bind("0.0.0.0", pc_port));
        if (c.serves) {
            // The child ended without running destructors, so this checks a database that was
            // never closed in order.
            const auto check = run_command("sqlite3 " + (dir.path() / "data" / "hub.db").string() +
                                           " 'PRAGMA integrity_check;' 2>&1");
            EXPECT_EQ(check.out, "ok\n");
        }
    }
}

}  // namespace
}  // namespace kiv::hub
