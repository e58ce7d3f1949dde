/*
 * Runs a separate probe program that restarts itself, once from its main thread and once from a
 * worker. The test waits for the first process to end, then reads one JSON line that its successor
 * writes into a FIFO. That report must show the same arguments and environment, only the standard
 * descriptors, and a port that could be bound again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

// Reads one line from the FIFO, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    // Fixed once, so a report that arrives in pieces cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wanted{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check.
        if (poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) line.append(buffer, static_cast<std::size_t>(got));
        // A report longer than the buffer is gathered over several reads; whatever follows the
        // line feed is dropped.
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
}

TEST(AppRestart, StartsTheSameProgramWithNothingInherited) {
    for (const std::string how : {"main", "worker"}) {
        char pattern[] = "/tmp/kiv-console-restart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::filesystem::path work = pattern;
        const auto fifo = work / "report";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Our own writer end keeps the FIFO open; the report ends with a line feed.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Opened after the reader, because opening a FIFO for writing blocks until it has one.
        // Both ends are close-on-exec, or the probe would inherit them and list them in its
        // report.
        const int keep_open = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(keep_open, 0);

        const std::string program = KIV_RESTART_PROBE;
        std::vector<std::string> args{program, work.string(), how, fifo.string()};
        std::vector<char*> argv;
        // These pointers lead into args, which must not change before the spawn.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t parent = 0;
        ASSERT_EQ(posix_spawn(&parent, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // The first generation must end by itself, soon.
        const int ending = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
        ASSERT_GE(ending, 0);
        pollfd ended{ending, POLLIN, 0};
        if (poll(&ended, 1, 20000) != 1) {
            // Killed so that the waitpid below returns; the WIFEXITED check then ends the test.
            kill(parent, SIGKILL);
            ADD_FAILURE() << how << ": the first generation did not end";
        }
        close(ending);
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent);
        ASSERT_TRUE(WIFEXITED(status)) << how;
        // The probe returns 2 or 3 when its setup fails and 4 if after_loop comes back, so 0 rules
        // these out.
        EXPECT_EQ(WEXITSTATUS(status), 0) << how;

        // The successor may try for five seconds to bind the port before it reports, so the limit
        // has to be well above that.
        const auto line = read_line(reader, std::chrono::seconds(20));
        ASSERT_TRUE(line.has_value()) << how << ": the new process did not report";
        const auto report = nlohmann::json::parse(*line);
        EXPECT_EQ(report["argv"], nlohmann::json(args)) << how;
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
        EXPECT_EQ(report["env"], nlohmann::json(env)) << how;
        // The first process held a socket and a file without close-on-exec; either would appear
        // here as an extra number.
        EXPECT_EQ(report["fds"], nlohmann::json({0, 1, 2})) << how;
        EXPECT_TRUE(report["bound"].get<bool>()) << how << ": the port stayed taken";

        close(reader);
        close(keep_open);
        std::filesystem::remove_all(work);
    }
}

}  // namespace
