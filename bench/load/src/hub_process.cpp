/*
 * Runs a hub program as a child process on loopback ports, waits until it serves, stops it, and
 * reads a process's CPU and memory use from /proc. start picks the ports, forks and execs, and
 * returns an object that owns the child's pid; wait_ready then polls the console port until it
 * answers, the child exits or the deadline passes. stop and exited reap the child and set pid_ to
 * -1, which marks that nothing is left to signal or wait for. sample_process works on a bare pid
 * outside that ownership, and cpu_percent compares two of its samples.
 */
#include "kiv/bench/hub_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::bench {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Closes its descriptor at scope exit, so the early returns below leak nothing. A negative value
// from a failed socket call is held but never closed. Copying is deleted because two owners would
// close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket closes on return, leaving the number free for the hub to bind. 0 means failure, including
// a failed socket call, since bind on -1 fails too.
std::uint16_t free_loopback_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Returns the HTTP status code, or 0 when connecting, sending or receiving fails or times out.
unsigned health_status(std::uint16_t port, std::chrono::milliseconds limit) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return 0;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // tv_usec must stay below one million, so whole seconds go to tv_sec: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole bench.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string head;
    char buffer[512];
    // TCP may deliver the status line in pieces, so bytes gather until the first CRLF. The size
    // bound ends the loop for a peer that never sends one.
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
        const auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return 0;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // "HTTP/1.1 200 OK"
    const auto space = head.find(' ');
    if (space == std::string::npos) return 0;
    // atoi stops at the first non-digit, so "HTTP/1.1 200 OK" gives 200.
    return static_cast<unsigned>(std::atoi(head.c_str() + space + 1));
}

bool port_accepts(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    auto addr = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Success means only that the fork worked. A failed exec shows up later, as a child that exits
// with 127.
Result<HubProcess> HubProcess::start(const HubLaunch& launch) {
    HubProcess hub;
    hub.console_tls_ = launch.console_tls;
    hub.console_port_ = free_loopback_port();
    hub.agent_port_ = free_loopback_port();
    if (hub.console_port_ == 0 || hub.agent_port_ == 0) return fail("could not find free loopback ports");
    std::vector<std::string> args;
    // taskset sets the CPU list and then execs the hub in the same process, so the forked pid is
    // still the hub's own.
    if (launch.cpus) {
        args = {"/usr/bin/taskset", "-c", *launch.cpus};
    }
    const std::string console_bind = "127.0.0.1:" + std::to_string(hub.console_port_);
    const std::string agent_bind = "127.0.0.1:" + std::to_string(hub.agent_port_);
    args.push_back(launch.binary.string());
    for (const auto* arg : {"--data-dir"}) args.emplace_back(arg);
    args.push_back(launch.data_dir.string());
    // Only this kind takes its addresses as options; the embedded one gets them through the
    // environment in the child branch below. The TLS flag and extra_args are likewise passed only
    // here.
    if (launch.kind == HubKind::kiv_hub) {
        args.emplace_back("--console-bind");
        args.push_back(console_bind);
        args.emplace_back("--agent-bind");
        args.push_back(agent_bind);
        if (launch.console_tls) args.emplace_back("--console-tls");
        args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
    }
    // These pointers refer to the strings inside args, so args must not change after this loop.
    // execv needs the closing null.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // O_CLOEXEC drops this descriptor at exec, while the dup2 copies on 1 and 2 do not inherit the
    // flag and stay open for the hub's output.
    const int log_fd = ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail("could not open the hub's log file " + launch.log_file.string());
    // Taken before the fork, so a start-up time measured from here includes process creation and
    // exec.
    hub.started_at_ = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        return fail(std::string("could not fork: ") + std::strerror(errno));
    }
    // Environment changes here reach only the child. _exit skips the exit handlers and stream
    // flushing copied from the parent.
    if (pid == 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::setenv("KIV_REPORT_URL", "off", 1);
        ::setenv("SPDLOG_LEVEL", launch.log_level.c_str(), 1);
        if (launch.kind == HubKind::embedded) {
            ::setenv("KIV_HUB_BIND", console_bind.c_str(), 1);
            ::setenv("KIV_AGENT_BIND", agent_bind.c_str(), 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    hub.pid_ = pid;
    return hub;
}

// The source gives up the pid, so its destructor returns at once instead of stopping the hub that
// the new object now owns.
HubProcess::HubProcess(HubProcess&& other) noexcept
    : pid_(other.pid_),
      console_port_(other.console_port_),
      agent_port_(other.agent_port_),
      console_tls_(other.console_tls_),
      started_at_(other.started_at_) {
    other.pid_ = -1;
}

// Dropping the object ends the hub, and can block for about ten seconds if it ignores SIGTERM.
HubProcess::~HubProcess() { stop(); }

// The deadline is tested between probes: one already past fails without probing, and a slow probe
// may finish after it.
Status HubProcess::wait_ready(std::chrono::steady_clock::time_point deadline) const {
    while (std::chrono::steady_clock::now() < deadline) {
        // A plain request on the TLS port would only be a failed handshake.
        if (console_tls_ ? port_accepts(console_port_)
                         : health_status(console_port_, std::chrono::milliseconds(500)) == 200)
            return ok();
        int status = 0;
        // WNOHANG returns 0 at once while the child runs, so an early exit ends the wait without
        // using up the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return fail("kiv-hub exited before it served");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fail(console_tls_ ? "kiv-hub did not listen in time" : "kiv-hub did not answer GET /health in time");
}

namespace {

// Signals come back negative to keep them apart from exit codes: exit(3) gives 3, death by SIGKILL
// gives -9.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

// Empty means either still running or no child left to reap, so an exit code is delivered once.
std::optional<int> HubProcess::exited() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return exit_code(status);
}

// Returns 0 when there is no child, so a repeated call does nothing.
int HubProcess::stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // SIGKILL cannot be caught, so after ten seconds of grace the blocking wait gets its
        // result.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return exit_code(status);
}

Result<ProcessSample> sample_process(pid_t pid) {
    ProcessSample sample;
    sample.at = std::chrono::steady_clock::now();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return fail("process " + std::to_string(pid) + " is gone");
    std::string line;
    while (std::getline(status, line)) {
        // Searching from position 0 makes rfind a prefix test. stoull skips the padding and stops
        // at the unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) sample.rss_kib = std::stoull(line.substr(6));
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return fail("unreadable /proc stat");
    // Skips the bracket and the space after it, so the first token read is field 3 of the stat
    // line, which is why index starts at 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) {
            stime = std::stod(field);
            break;
        }
    }
    // Fields 14 and 15 count clock ticks: 250 user and 50 system ticks at 100 per second make 3.0
    // s.
    sample.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return sample;
}

// 100 means one full core, so a threaded process can exceed it: 1.5 CPU seconds over 1 s of wall
// time gives 150. Samples with no time between them give 0 rather than a division by zero.
double cpu_percent(const ProcessSample& before, const ProcessSample& after) {
    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    if (wall <= 0) return 0;
    return 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall;
}

}  // namespace kiv::bench
