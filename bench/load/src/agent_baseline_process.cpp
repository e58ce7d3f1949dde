/*
 * Holds both ends of a small text protocol, and the parent's side of the child process that speaks
 * it. start() makes two pipes, forks, executes the binary and waits for its ports line; counts()
 * then writes a question and reads one answer. Both read through read_line(), which keeps surplus
 * bytes in pending_ between calls. The destructor closes the child's standard input as the request
 * to stop and then reaps it.
 */
#include "kiv/bench/agent_baseline_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

namespace kiv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// "word n1 n2 ...": the numbers after the word, exactly `count` of them.
std::optional<std::vector<std::uint64_t>> numbers_after(std::string_view line, std::string_view word,
                                                        std::size_t count) {
    // This tests the prefix alone; "portsx 1 2" is refused below, where a space has to follow the
    // word.
    if (!line.starts_with(word)) return std::nullopt;
    line.remove_prefix(word.size());
    std::vector<std::uint64_t> out;
    while (!line.empty()) {
        if (line.front() != ' ') return std::nullopt;
        line.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number has to begin right after its one space, so "ports 80  90" with a doubled
        // space is refused, as are a sign and a value beyond 64 bits.
        if (error != std::errc() || end == line.data()) return std::nullopt;
        out.push_back(value);
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

}  // namespace

std::string ports_line(const BaselinePorts& ports) {
    return "ports " + std::to_string(ports.agent) + " " + std::to_string(ports.console);
}

std::string counts_line(const BaselineCounts& counts) {
    return "counts " + std::to_string(counts.reports) + " " + std::to_string(counts.unreadable) + " " +
           std::to_string(counts.connected);
}

std::optional<BaselinePorts> read_ports_line(std::string_view line) {
    const auto numbers = numbers_after(line, "ports", 2);
    // The range is checked before the cast to 16 bits, which would turn 65536 into 0 and 65537
    // into 1.
    if (!numbers || (*numbers)[0] == 0 || (*numbers)[0] > 65535 || (*numbers)[1] == 0 || (*numbers)[1] > 65535)
        return std::nullopt;
    return BaselinePorts{static_cast<std::uint16_t>((*numbers)[0]), static_cast<std::uint16_t>((*numbers)[1])};
}

std::optional<BaselineCounts> read_counts_line(std::string_view line) {
    const auto numbers = numbers_after(line, "counts", 3);
    if (!numbers) return std::nullopt;
    return BaselineCounts{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

Result<std::unique_ptr<AgentBaselineProcess>> AgentBaselineProcess::start(const AgentBaselineLaunch& launch,
                                                                          Clock::time_point deadline) {
    std::vector<std::string> args = {launch.binary.string(), "--hub-data", launch.hub_data.string(), "--threads",
                                     std::to_string(launch.threads)};
    if (launch.cpus) {
        args.emplace_back("--cpus");
        args.push_back(*launch.cpus);
    }
    // These pointers lead into the strings of args, so args has to be complete by now: growing it
    // later could move the strings. execv needs the null at the end.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int input[2];
    int output[2];
    // O_CLOEXEC keeps the pipes' original descriptors out of the executed program. Otherwise the
    // child would hold a write end of its own standard input and never see it end. The copies dup2
    // makes lack the flag and survive.
    if (::pipe2(input, O_CLOEXEC) != 0) return fail(std::string("could not make a pipe: ") + std::strerror(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return fail(std::string("could not make a pipe: ") + std::strerror(errno));
    }
    const int log_fd = ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::unique_ptr<AgentBaselineProcess> process(new AgentBaselineProcess());
    // From here the object owns the parent's two ends, so each later return closes them through
    // the destructor.
    process->to_child_ = input[1];
    process->from_child_ = output[0];
    const pid_t pid = ::fork();
    // The child makes nothing but system calls before the exec, since a fork of a threaded process
    // may have copied a locked allocator; that is why argv was built earlier. If the exec fails,
    // _exit leaves the parent's copied stream buffers unflushed, and the parent reads end of file.
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        if (log_fd >= 0) ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (log_fd >= 0) ::close(log_fd);
    if (pid < 0) return fail(std::string("could not fork: ") + std::strerror(errno));
    // Set before the first read, so a start that fails while waiting for the ports still stops and
    // reaps the child.
    process->pid_ = pid;
    auto line = process->read_line(deadline);
    if (!line) return fail(line.error().context("kiv-bench-agent-baseline did not say where it listens"));
    auto ports = read_ports_line(*line);
    if (!ports) return fail("kiv-bench-agent-baseline said \"" + *line + "\" instead of its ports");
    process->ports_ = *ports;
    return process;
}

AgentBaselineProcess::~AgentBaselineProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
        // The child gets ten seconds to end by itself, looked at every 10 ms. After that it is
        // killed, and the blocking waitpid collects it so no zombie is left.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (from_child_ >= 0) ::close(from_child_);
}

Result<BaselineCounts> AgentBaselineProcess::counts(Clock::time_point deadline) {
    const std::string ask = "counts\n";
    // Answers carry no number, so a question is matched to its answer by order alone: one call at
    // a time.
    if (::write(to_child_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()))
        return fail("kiv-bench-agent-baseline took no question");
    auto line = read_line(deadline);
    if (!line) return fail(line.error().context("kiv-bench-agent-baseline did not give its counts"));
    auto counts = read_counts_line(*line);
    if (!counts) return fail("kiv-bench-agent-baseline said \"" + *line + "\" instead of its counts");
    return *counts;
}

Result<std::string> AgentBaselineProcess::read_line(Clock::time_point deadline) {
    for (;;) {
        // A line already buffered is returned before the deadline is looked at, so an answer that
        // came in with an earlier read counts even when time is up.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The cast cuts off fractions: with 0.9 ms left this is 0 and the wait is over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("no answer in time");
        pollfd wait{from_child_, POLLIN, 0};
        // The cap of one second keeps the value within an int however far the deadline is; the
        // loop works out the rest anew.
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return fail(std::string("could not wait: ") + std::strerror(errno));
        // A wait that ran out or was interrupted goes back to the deadline check.
        if (ready <= 0) continue;
        char buffer[256];
        const auto n = ::read(from_child_, buffer, sizeof buffer);
        if (n == 0) return fail("it ended");
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("could not read: ") + std::strerror(errno));
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kiv::bench
