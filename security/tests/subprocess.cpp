#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kiv::security::testing {

Child::Child(const std::vector<std::string>& argv) {
    // A child that exits early must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_fd_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start " + argv[0]);
    }
}

Child::~Child() {
    if (input_ >= 0) close(input_);
    if (output_fd_ >= 0) close(output_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::write(std::string_view text) {
    while (!text.empty() && input_ >= 0) {
        const ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the child stopped reading; its output tells why
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Child::close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

bool Child::read_some(std::chrono::steady_clock::time_point until) {
    if (output_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{output_fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        close(output_fd_);
        output_fd_ = -1;
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool Child::wait_for_output(std::string_view needle, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (output_.find(needle) == std::string::npos)
        if (!read_some(until)) return output_.find(needle) != std::string::npos;
    return true;
}

bool Child::wait_for_line(std::string_view prefix, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto complete = [&] {
        for (std::size_t at = 0; at < output_.size();) {
            const auto end = output_.find('\n', at);
            if (end == std::string::npos) return false;
            if (std::string_view(output_).substr(at, end - at).starts_with(prefix)) return true;
            at = end + 1;
        }
        return false;
    };
    while (!complete())
        if (!read_some(until)) return complete();
    return true;
}

int Child::finish(std::chrono::milliseconds deadline) {
    close_input();
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (read_some(until)) {
    }
    if (output_fd_ >= 0) {  // deadline passed with the child still writing
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        // Output closed but not yet reaped: poll the exit briefly.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 5);
    }
}

Finished run(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds deadline) {
    Child child(argv);
    child.write(input);
    const int code = child.finish(deadline);
    return {code, child.output()};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-security-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string python3() {
    const char* chosen = std::getenv("KIV_PYTHON3");
    return chosen && *chosen ? chosen : "/usr/bin/python3";
}

std::string script(std::string_view name) { return std::string(KIV_SECURITY_TEST_SCRIPTS) + "/" + std::string(name); }

}  // namespace kiv::security::testing
