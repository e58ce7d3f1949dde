#pragma once

// Independent peers (python3-spake2, openssl, gnutls-cli) run as child
// processes with pipes; every wait has a deadline, and a child still running
// when its owner goes is killed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::security::testing {

class Child {
public:
    // Standard error is merged into standard output.
    explicit Child(const std::vector<std::string>& argv);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    void write(std::string_view text);
    void close_input();
    // Reads until the output holds `needle`; false at the deadline or at
    // the end of the output.
    bool wait_for_output(std::string_view needle, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Reads until a whole line starting with `prefix` has arrived.
    bool wait_for_line(std::string_view prefix, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Closes standard input, reads everything, reaps; -1 when it had to be
    // killed at the deadline.
    int finish(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    const std::string& output() const { return output_; }

private:
    bool read_some(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
};

struct Finished {
    int exit_code;
    std::string output;
};

Finished run(const std::vector<std::string>& argv, std::string_view input = {},
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A fresh folder under the system's temporary folder, removed with
// everything in it when dropped.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view contents);
std::string read_file(const std::filesystem::path& path);

// /usr/bin/python3 unless KIV_PYTHON3 names another.
std::string python3();
std::string script(std::string_view name);

}  // namespace kiv::security::testing
