// kiv-hub as a child process: its flags, its start failures, the console
// scenarios with an independent WebSocket client, and a clean stop on SIGTERM.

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

#include "hub_options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a fresh folder when built and deletes it with its content when destroyed. Declare it
// before any HubProcess that writes there: locals are destroyed in reverse order, so the child is
// gone before its folder is.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // `path` is taken from that buffer only afterwards.
        std::string pattern = (fs::temp_directory_path() / "kiv-hub-app-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
        path = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A file that does not exist reads as an empty string. wait_for_log depends on this, as it may
// look before the child has created its output.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A loopback port nobody listens on right now.
unsigned short free_port() {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose. The acceptor closes on return, which is what frees the port
    // for the hub to bind.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// kiv-hub with its output in files.
class HubProcess {
public:
    // The parent returns right after the fork, so the hub is not ready yet: follow with
    // wait_for_log or wait_exit. `dir` must exist already, since the child creates the two files
    // but no folder. If the program cannot be executed, the child leaves with 127, which no test
    // here expects.
    HubProcess(const std::vector<std::string>& args, const fs::path& dir) : out_(dir / "out"), err_(dir / "err") {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Truncating lets several runs share one folder: once a later child has opened its
            // files, the messages of the run before are gone.
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("KIV_REPORT_URL", "off", 1);
            ::setenv("SPDLOG_LEVEL", "debug", 1);
            // execv takes pointers to writable characters, ended by a null pointer. `binary` and
            // `copy` own the text, so both must stay alive and unchanged until the call.
            std::vector<char*> argv;
            std::string binary = KIV_HUB_BINARY;
            argv.push_back(binary.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // Kills and reaps a child that is still running, so a test that returns early leaves no hub
    // behind. Once status_ is set the child has been reaped and its pid may belong to another
    // process, so it must not be signalled.
    ~HubProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, waiting at most `limit`; none when still running.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        // The status is kept in status_ because a child can be reaped only once; later calls
        // return the stored value without waiting.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is mapped to 128 plus its number, as shells do: SIGTERM is 15
                // and gives 143. A hub that SIGTERM simply killed can therefore not pass for one
                // that stopped cleanly with 0.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // The limit is checked after the poll, so even a limit of 0 ms looks at the child at
            // least once.
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    // Waits until the log holds the text or the process ended.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
        // The whole file is read again on each pass, so text logged before the call is found too,
        // and two waits may come in either order of their messages.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text) != std::string::npos) return true;
            // An early exit ends the wait at once instead of using up the limit. The status is
            // stored on the way, so a later wait_exit still reports it.
            if (wait_exit(0ms)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    // Empty until the child has been reaped; the destructor decides by it whether there is still a
    // process to kill.
    std::optional<int> status_;
};

TEST(KivHubOptions, FlagsAreReadOrRefused) {
    using kiv::hub_app::parse_hub_options;
    // 64 hexadecimal digits stand for 32 bytes, the length the parser accepts; the refused cases
    // below use 63 digits, and 64 with a letter outside the hexadecimal range.
    const std::string key(64, 'a');
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    // The refused entries each break one rule: a value after a switch that takes none, an unknown
    // flag, a flag without its value, a pairing code of 5 or 7 characters or with a letter, a bad
    // key, and a word without dashes. The entry at index 2 is parsed again after the loop, so keep
    // its place when adding cases.
    const std::vector<Case> cases = {
        {{}, true},
        {{"--help"}, true},
        {{"--data-dir", "/x", "--console-bind", "127.0.0.1:1", "--agent-bind", "[::1]:2", "--console-tls",
          "--dev-pairing-code", "123456", "--updates-dir", "/u", "--trust-update-key", key, "--trust-update-key", key},
         true},
        {{"--insecure-console-on-network"}, true},
        {{"--insecure-console-on-network", "yes"}, false},
        {{"--verbose"}, false},
        {{"--data-dir"}, false},
        {{"--dev-pairing-code", "12345"}, false},
        {{"--dev-pairing-code", "1234567"}, false},
        {{"--dev-pairing-code", "12345a"}, false},
        {{"--trust-update-key", std::string(63, 'a')}, false},
        {{"--trust-update-key", std::string(64, 'g')}, false},
        {{"data-dir"}, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hub_options(c.args);
        // The first case has no arguments, and args[0] on an empty vector would be undefined,
        // hence the empty label.
        EXPECT_EQ(parsed.options.has_value(), c.accepted) << (c.args.empty() ? "" : c.args[0]) << " " << parsed.error;
    }
    const auto full = parse_hub_options(cases[2].args);
    // An assertion that ends the test, because the lines below dereference the options.
    ASSERT_TRUE(full.options);
    // A repeated key is added again, not merged, so the same key given twice counts as two. In the
    // base64 text, 0xaa bytes repeat the bits 101010, which is 42, the letter q; the last four
    // bits 1010 are padded to 101000, which is 40, the letter o, and one = fills the group.
    EXPECT_EQ(full.options->update_keys.size(), 2u);
    // 32 bytes of 0xaa in base64.
    EXPECT_EQ(full.options->update_keys[0], "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=");
    EXPECT_EQ(full.options->dev_pairing_code, "123456");
    EXPECT_TRUE(full.options->console_tls);
    EXPECT_FALSE(full.options->insecure_console_on_network);
    EXPECT_TRUE(parse_hub_options({"--insecure-console-on-network"}).options->insecure_console_on_network);
}

TEST(KivHubProgram, HelpAndBadFlags) {
    TempDir dir;
    {
        // The inner scope destroys this hub before the loop below starts others on the same output
        // files.
        HubProcess hub({"--help"}, dir.path);
        EXPECT_EQ(hub.wait_exit(10s), 0);
        EXPECT_NE(hub.out().find("--trust-update-key HEX"), std::string::npos);
        // Help that was asked for goes to standard output alone; the usage text after a bad flag
        // goes to standard error.
        EXPECT_EQ(hub.err(), "");
    }
    // Each list names its type because the loop has to deduce one element type, and bare braces
    // have none.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--nope"},
                                                 std::vector<std::string>{"--dev-pairing-code", "12"},
                                                 std::vector<std::string>{"--trust-update-key", "zz"}}) {
        HubProcess hub(args, dir.path);
        // 2 marks a command line that was refused; a hub that read its flags but could not start
        // leaves with 1, as the next test checks.
        EXPECT_EQ(hub.wait_exit(10s), 2) << args[0];
        EXPECT_NE(hub.err().find("Usage: kiv-hub"), std::string::npos) << args[0];
    }
}

TEST(KivHubProgram, StartFailuresExitOneWithTheReason) {
    TempDir dir;
    boost::asio::io_context io;
    // Stays open until the test ends, so its port is in use for each hub started below.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto taken_port = std::to_string(taken.local_endpoint().port());
    // A free console port lets the start get past the console listener, so the failure comes from
    // the agent port or the data folder.
    const auto console = "127.0.0.1:" + std::to_string(free_port());

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    fs::create_directories(dir.path / "only-key");
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // hub opens the folder.
    std::ofstream(dir.path / "only-key" / "ca.key") << "not a key";
    const std::vector<Case> cases = {
        {{"--console-bind", "127.0.0.1:" + taken_port, "--agent-bind", "127.0.0.1:0"},
         "hub not started on 127.0.0.1:" + taken_port + ": "},
        {{"--console-bind", console, "--agent-bind", "127.0.0.1:" + taken_port},
         "hub not started on 127.0.0.1:" + taken_port + ": "},
        {{"--console-bind", "no-port-here", "--agent-bind", "127.0.0.1:0"}, "hub not started on no-port-here: "},
        {{"--console-bind", console, "--agent-bind", "127.0.0.1:0", "--data-dir", (dir.path / "only-key").string()},
         "hub could not open its data: "},
        // A plain console listener that other computers could reach.
        {{"--console-bind", "0.0.0.0:7400", "--agent-bind", "127.0.0.1:0"},
         "ERROR kiv_hub: hub not started on 0.0.0.0:7400: the console listener would be reachable from other "
         "computers without TLS; serve it with --console-tls, or give --insecure-console-on-network to accept PINs "
         "in clear"},
        {{"--console-bind", "[::]:7400", "--agent-bind", "127.0.0.1:0"},
         "hub not started on [::]:7400: the console listener would be reachable"},
        {{"--console-bind", "192.0.2.1:7400", "--agent-bind", "127.0.0.1:0"},
         "hub not started on 192.0.2.1:7400: the console listener would be reachable"},
    };
    for (const auto& c : cases) {
        HubProcess hub(c.args, dir.path);
        EXPECT_EQ(hub.wait_exit(20s), 1) << c.message;
        EXPECT_NE(hub.out().find(c.message), std::string::npos) << hub.out();
        // Port 7400 marks the cases refused for being reachable without TLS. They must also name
        // the flag that helps, and must be refused before the data folder is opened, so the CA
        // line may not appear.
        if (c.args[1].ends_with(":7400")) {
            EXPECT_NE(hub.out().find("--console-tls"), std::string::npos) << hub.out();
            EXPECT_EQ(hub.out().find("lab CA ready"), std::string::npos) << "opened its data: " << hub.out();
        }
    }
}

// --insecure-console-on-network serves the plain listener off loopback, with
// the warning at each start.
TEST(KivHubProgram, InsecureConsoleOnTheNetworkStartsWithAWarning) {
    TempDir dir;
    // Both ports and the data folder are fixed before the loop, so the second start runs with the
    // same flags on the data the first one left.
    const auto console_port = std::to_string(free_port());
    const auto agent_port = std::to_string(free_port());
    for (int start = 0; start < 2; ++start) {
        // Each start's output in a file of its own.
        const auto output = dir.path / ("start-" + std::to_string(start));
        // With a shared file, wait_for_log could match the first start's text before the second
        // child had truncated it.
        fs::create_directories(output);
        HubProcess hub({"--data-dir", (dir.path / "data").string(), "--console-bind", "0.0.0.0:" + console_port,
                        "--agent-bind", "127.0.0.1:" + agent_port, "--insecure-console-on-network"},
                       output);
        ASSERT_TRUE(hub.wait_for_log("lab CA ready", 20s)) << hub.out();
        EXPECT_NE(hub.out().find("WARN kiv_hub: console listener is reachable from other computers without TLS"),
                  std::string::npos)
            << hub.out();
        // Served, so the signal is the hub's to handle.
        const auto health = output / "health";
        // The wildcard address includes loopback, so the request can go to 127.0.0.1. The time
        // limit keeps a hub that accepts but never answers from hanging the test.
        const auto get = "curl -s --max-time 10 http://127.0.0.1:" + console_port + "/health > " + health.string();
        EXPECT_EQ(std::system(get.c_str()), 0);
        EXPECT_EQ(read_file(health), "ok");
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait_exit(5s), 0) << hub.out();
    }
}

// kiv-hub on free loopback ports, its data and output in a folder of its own.
struct LoopbackHub {
    // Members are built in this order and destroyed in reverse: the hub needs the folder and both
    // ports for its arguments, and it is killed before the folder is removed. Keep `hub` last.
    TempDir dir;
    std::string console_port = std::to_string(free_port());
    std::string agent_port = std::to_string(free_port());
    HubProcess hub{{"--data-dir", (dir.path / "data").string(), "--console-bind", "127.0.0.1:" + console_port,
                    "--agent-bind", "127.0.0.1:" + agent_port},
                   dir.path};
};

TEST(KivHubProgram, ConsoleScenariosWithAnIndependentClientThenSigterm) {
    LoopbackHub running;
    // These names refer to the members of `running` and copy nothing, so the HubProcess keeps its
    // single owner.
    auto& [dir, console_port, agent_port, hub] = running;
    ASSERT_TRUE(hub.wait_for_log("hub: console on 127.0.0.1:" + console_port + ", agents on 127.0.0.1:" + agent_port,
                                 20s))
        << hub.out();
    ASSERT_TRUE(hub.wait_for_log("lab CA ready", 20s)) << hub.out();

    // KIV_PYTHON3 chooses another interpreter; otherwise the system's is used.
    const std::string python = std::getenv("KIV_PYTHON3") ? std::getenv("KIV_PYTHON3") : "/usr/bin/python3";
    // The script's output goes to a file so that a failure can show it in the assertion message.
    const std::string command = python + " " + KIV_CONSOLE_SCENARIOS + " " + console_port + " " + agent_port +
                                " > " + (dir.path / "scenarios").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir.path / "scenarios");

    // Taken before SIGTERM, so the disconnect found here comes from a client that left and not
    // from the shutdown.
    const auto log = hub.out();
    EXPECT_NE(log.find("console connected"), std::string::npos);
    EXPECT_NE(log.find("console disconnected"), std::string::npos);
    // No PIN, token or frame reaches the log.
    EXPECT_EQ(log.find("correct-horse-9"), std::string::npos);
    EXPECT_EQ(log.find("wrong-pin-1"), std::string::npos);

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(5s), 0) << hub.out();
}

// Signed-in consoles that stopped reading fill their reply queues and hold a
// write each; SIGTERM must still end every session and the process in time.
TEST(KivHubProgram, SigtermStopsTheHubWhileSignedInConsolesDoNotRead) {
    LoopbackHub running;
    auto& [dir, console_port, agent_port, hub] = running;
    ASSERT_TRUE(hub.wait_for_log("lab CA ready", 20s)) << hub.out();

    const auto peer_out = dir.path / "stalled";
    // Forked by hand because the client has to stay connected while the hub is stopped;
    // std::system would wait for it to finish.
    const pid_t peer = ::fork();
    if (peer == 0) {
        const int out = ::open(peer_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string python = std::getenv("KIV_PYTHON3") ? std::getenv("KIV_PYTHON3") : "/usr/bin/python3";
        ::execl(python.c_str(), python.c_str(), KIV_STALLED_CONSOLES, console_port.c_str(), "3", nullptr);
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Ends when the client reports that it has stalled, after 60 s, or when the client has exited
    // and can no longer report.
    while (read_file(peer_out).find("stalled") == std::string::npos && std::chrono::steady_clock::now() < end &&
           ::waitpid(peer, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(50ms);
    }
    // The loop has three ways out, so the file is read once more to learn which applied. The
    // result is asserted only after the client has been killed, since a failed ASSERT returns at
    // once and would leave it running.
    const bool stalled = read_file(peer_out).find("stalled") != std::string::npos;

    hub.signal(SIGTERM);
    // The client is still alive during this wait. Killing it first would close its connections and
    // free the blocked writes this test is about.
    const auto status = hub.wait_exit(10s);
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    ASSERT_TRUE(stalled) << read_file(peer_out);
    EXPECT_EQ(status, 0) << hub.out();
    std::size_t ended = 0;
    const auto log = hub.out();
    // Searching from at + 1 steps past the match just found. The expected count of 3 is the number
    // of consoles given to the client on its command line.
    for (auto at = log.find("console disconnected"); at != std::string::npos; at = log.find("console disconnected", at + 1))
        ++ended;
    EXPECT_EQ(ended, 3u) << log;
}

// Consoles from an address that is not loopback, over --console-tls, in a
// network namespace made for the test (root only).
TEST(KivHubProgram, LanConsolesInANetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    TempDir dir;
    const auto data = (dir.path / "data").string();
    const std::string python = std::getenv("KIV_PYTHON3") ? std::getenv("KIV_PYTHON3") : "/usr/bin/python3";
    // The namespace starts with loopback down and no ports in use, so fixed ports cannot clash
    // with the machine's. Exit code 90 marks a failed network setup. The script waits up to 200
    // times 0.05 s, 10 s, for the hub. The scenarios' result is saved in rc before the hub is
    // stopped, because `wait` overwrites $?; the hub's own status is printed as text, since the
    // exit code already carries rc.
    const std::string script =
        "ip link set lo up && ip addr add 198.51.100.7/32 dev lo || exit 90\n"
        "KIV_REPORT_URL=off SPDLOG_LEVEL=debug " + std::string(KIV_HUB_BINARY) + " --data-dir " + data +
        " --console-tls --console-bind 0.0.0.0:7400 --agent-bind 0.0.0.0:7401 > " + (dir.path / "hub.log").string() +
        " 2>&1 &\nhub=$!\n"
        "for i in $(seq 1 200); do grep -q 'lab CA ready' " + (dir.path / "hub.log").string() +
        " && break; sleep 0.05; done\n" +
        python + " " + KIV_LAN_SCENARIOS + " " + data + "/ca.crt 7400\nrc=$?\n"
        "kill -TERM $hub; wait $hub; echo hub-exit=$?\nexit $rc\n";
    std::ofstream(dir.path / "run.sh") << script;
    // `unshare -n` runs the shell and its children in the new network namespace, which vanishes
    // with its last process.
    const auto command = "unshare -n sh " + (dir.path / "run.sh").string() + " > " + (dir.path / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir.path / "out") << read_file(dir.path / "hub.log");
    const auto out = read_file(dir.path / "out");
    EXPECT_NE(out.find("hub-exit=0"), std::string::npos) << out;
    const auto log = read_file(dir.path / "hub.log");
    EXPECT_NE(log.find("too many consoles open from this address; refused"), std::string::npos);
    EXPECT_NE(log.find("console did not log in in time; closing it"), std::string::npos);
}

// Wrong PINs from many addresses of two network namespaces joined by one veth
// pair (root only): a /64 of consoles counts as one address, a name with no
// account answers as a known one, and the sign-in deadline holds while a
// console keeps the PIN checks busy. kiv-hub serves [::] with --console-tls,
// so IPv4 consoles arrive as IPv4-mapped addresses.
TEST(KivHubProgram, ThrottleAcrossAddressesInNetworkNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    TempDir dir;
    const auto data = (dir.path / "data").string();
    const auto log = (dir.path / "hub.log").string();
    const std::string python = std::getenv("KIV_PYTHON3") ? std::getenv("KIV_PYTHON3") : "/usr/bin/python3";
    // One script serves three steps: `setup` beside the hub, `lan` from the peer namespace, and
    // `audit` on the database once the hub has exited.
    const std::string scenarios = python + " " + KIV_THROTTLE_SCENARIOS;
    // Names carry the shell's pid so that parallel runs do not collide, and the exit trap removes
    // both namespaces on each way out of the script. The loop over 16 to 35 prints in hexadecimal,
    // giving 20 addresses from ::10 to ::23 in one /64; 2001:db8:2::10 lies in another. `nodad`
    // skips duplicate address detection, so the IPv6 addresses work at once. Exit code 90 means
    // the network setup failed, 91 the `setup` step, and a failed audit turns rc into 1.
    const std::string script =
        "set -u\n"
        "hubns=kiv-thr-hub-$$; peerns=kiv-thr-peer-$$\n"
        "cleanup() {\n"
        "  for p in $(ip netns pids $hubns 2>/dev/null) $(ip netns pids $peerns 2>/dev/null); do kill -9 $p; done\n"
        "  ip netns del $hubns 2>/dev/null; ip netns del $peerns 2>/dev/null\n"
        "}\n"
        "trap cleanup EXIT\n"
        "ip netns add $hubns && ip netns add $peerns || exit 90\n"
        "ip -n $hubns link add eth0 type veth peer name eth0 netns $peerns || exit 90\n"
        "ip -n $hubns addr add 198.51.100.1/24 dev eth0\n"
        "ip -n $hubns -6 addr add 2001:db8:1::1/64 dev eth0 nodad\n"
        "ip -n $hubns -6 addr add 2001:db8:2::1/64 dev eth0 nodad\n"
        "for h in 10 11 12; do ip -n $peerns addr add 198.51.100.$h/24 dev eth0; done\n"
        "for h in $(seq 16 35); do ip -n $peerns -6 addr add 2001:db8:1::$(printf %x $h)/64 dev eth0 nodad; done\n"
        "ip -n $peerns -6 addr add 2001:db8:2::10/64 dev eth0 nodad\n"
        "for ns in $hubns $peerns; do ip -n $ns link set lo up && ip -n $ns link set eth0 up || exit 90; done\n"
        "ip netns exec $hubns env KIV_REPORT_URL=off SPDLOG_LEVEL=debug " + std::string(KIV_HUB_BINARY) +
        " --data-dir " + data + " --console-tls --console-bind [::]:7400 --agent-bind 127.0.0.1:7401 > " + log +
        " 2>&1 &\nhub=$!\n"
        "for i in $(seq 1 400); do grep -q 'lab CA ready' " + log + " && break; sleep 0.05; done\n"
        "ip netns exec $hubns " + scenarios + " setup " + data + "/ca.crt 7400 || exit 91\n"
        "ip netns exec $peerns " + scenarios + " lan " + data + "/ca.crt 7400\nrc=$?\n"
        "kill -TERM $hub; wait $hub; echo hub-exit=$?\n" +
        scenarios + " audit " + data + "/hub.db || rc=1\n"
        "exit $rc\n";
    std::ofstream(dir.path / "run.sh") << script;
    // No `unshare` here: the script creates its two named namespaces itself and enters them with
    // `ip netns exec`.
    const auto command = "sh " + (dir.path / "run.sh").string() + " > " + (dir.path / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir.path / "out") << read_file(log);
    const auto out = read_file(dir.path / "out");
    // Checked apart from the exit code, which tells only of the scenarios and the audit.
    EXPECT_NE(out.find("hub-exit=0"), std::string::npos) << out;
    EXPECT_NE(read_file(log).find("console did not log in in time; closing it"), std::string::npos);
}

}  // namespace
