/*
 * Starts and watches the hub processes that the network tests talk to. LabHub builds a command
 * line, in_lab puts it inside the lab's network namespace, and Program forks it with its output in
 * a log file. Readiness is judged by polling that file for known lines. A fresh data folder may
 * first get a short-lived hub on loopback to create the admin, and that hub must end before the
 * real one opens the same folder.
 */
#include "lab_network.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kiv/bridge/probe_hub.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"
#include "subprocess.hpp"

namespace kiv::console::testing {

namespace asio = boost::asio;

std::vector<std::string> in_lab(std::vector<std::string> argv) {
    const char* name = std::getenv("KIV_LAB_NETNS");
    // An unset variable becomes an empty argument, since a std::string cannot be built from a null
    // pointer.
    argv.insert(argv.begin(), {"ip", "netns", "exec", name ? name : ""});
    return argv;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool reachable(const std::string& host, unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code failure;
    socket.connect({asio::ip::make_address(host), port}, failure);
    return !failure;
}

Program::Program(const std::vector<std::string>& argv, std::filesystem::path log) : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execvp wants writable pointers ending in a null one. They point into this copy, which
        // must stay alive until the call.
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& arg : copy) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

void Program::stop() {
    // Makes a second stop harmless and covers a failed fork: kill with -1 would signal every
    // process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Program::wait_for_log(std::string_view needle, std::chrono::seconds deadline) const {
    // Reads the whole log again on each poll, so a line written before the call is found as well.
    return bridge::testing::eventually([&] { return log().find(needle) != std::string::npos; }, deadline);
}

bridge::ProbedLab LabData::pinned_form() const {
    const auto der = security::load_certificate_pem(file_text(data / "ca.crt"));
    EXPECT_TRUE(der) << "no ca.crt in " << data;
    // A missing or unreadable certificate is recorded as a failure and gives an empty result, so
    // the test goes on to its own checks.
    if (!der) return {};
    const auto digest = security::cert_fingerprint(*der);
    return {bridge::crlf_certificate_pem(*der), digest, security::short_fingerprint(digest)};
}

namespace {

// The tests capture descriptor 1 for the log, where gtest reports too: every
// failure also goes to standard error.
class FailuresToStandardError : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        // gtest gives a null file name for a failure without a known place, and printing that with
        // %s is undefined.
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
};
// Runs during static initialization, so the listener is in place before main starts the tests. The
// listener list takes ownership of the object.
[[maybe_unused]] const bool failures_reported = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStandardError);
    return true;
}();

// The first hub lives as long as this function: it serves the setup script and is killed on
// return. A failed ASSERT leaves only this function, not the LabHub constructor.
void make_admin(LabData& lab) {
    Program first(in_lab({KIV_HUB_BINARY, "--data-dir", lab.data.string(), "--console-bind", "127.0.0.1:7400",
                          "--agent-bind", "127.0.0.1:7401"}),
                  lab.dir / "hub-0.log");
    ASSERT_TRUE(first.wait_for_log("hub: console on 127.0.0.1:7400")) << first.log();
    ASSERT_TRUE(first.wait_for_log("lab CA ready")) << first.log();
    const auto made = security::testing::run(
        in_lab({security::testing::python3(), KIV_CONSOLE_TEST_DIR "/lab_console.py", "setup", "127.0.0.1:7400"}));
    ASSERT_EQ(made.exit_code, 0) << made.output << first.log();
    ++lab.starts;
}

}  // namespace

LabHub::LabHub(LabData& lab, const std::string& host, Serve serve, bool admin) {
    if (lab.starts == 0 && admin) make_admin(lab);
    std::vector<std::string> argv = {"env", "SPDLOG_LEVEL=info", KIV_HUB_BINARY, "--data-dir", lab.data.string(),
                                     "--console-bind", host + ":7400", "--agent-bind", host + ":7401"};
    // A plain listener off loopback is refused unless asked for in so many words.
    argv.push_back(serve == Serve::tls ? "--console-tls" : "--insecure-console-on-network");
    // The count keeps logs apart: after an admin setup, which writes hub-0.log and counts as a
    // start, this is hub-2.log; without one it is hub-1.log.
    program_.emplace(in_lab(argv), lab.dir / ("hub-" + std::to_string(++lab.starts) + ".log"));
    // The listeners are bound first; the authority exists once this is logged.
    EXPECT_TRUE(program_->wait_for_log("hub: console on " + host + ":7400")) << program_->log();
    EXPECT_TRUE(program_->wait_for_log("lab CA ready")) << program_->log();
}

}  // namespace kiv::console::testing
