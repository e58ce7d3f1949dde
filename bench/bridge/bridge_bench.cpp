// The console bridge beside the same work sent straight to kiv-hub
// --console-tls, in the same run: a console request's round trip (the hub's
// answer to a hello of another protocol, which needs no sign-in) through
// ws:// to the bridge and through wss:// to the hub, and the bridge's own CPU
// per relayed round trip and the process's memory per relayed console.
// Prints a Markdown table on standard output; the target (bridged at most
// 1.2x direct) lives here, never in a test.
//
//   kiv-bench-bridge [--hub path/to/kiv-hub] [--rounds 2000]

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/bridge/probe_hub.hpp"
#include "kiv/bridge/relay.hpp"
#include "kiv/common/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Both paths send this same Origin header, so their handshakes differ only in transport.
constexpr std::string_view origin = "kiv://localhost";
constexpr std::string_view hello = R"({"type":"hello","protocol":2})";
// A console has 15 s to sign in; a fresh one every this many rounds.
constexpr int rounds_per_console = 250;

// Writes to standard error, which keeps the table on standard output clean. Since it never
// returns, callers may use a result right after checking it.
[[noreturn]] void give_up(const std::string& why) {
    std::cerr << "kiv-bench-bridge: " << why << "\n";
    std::exit(1);
}

// The holder closes on return, leaving the port free for the hub to bind.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return holder.local_endpoint().port();
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line looks like "VmRSS:   5120 kB": dropping the 6 characters of the label leaves a number
// that stol reads past the blanks and up to the unit, here 5120. Without such a line the result is
// 0.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Reads the CPU clock of another thread, so the thread must not have been joined yet. Seconds and
// nanoseconds are joined into milliseconds: 2 s and 500000000 ns give 2500.
double thread_cpu_ms(std::thread& thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// kiv-hub --console-tls on loopback, its log in a file, stopped by pid.
class Hub {
public:
    // Returns only once the console port accepts connections, so callers can connect straight
    // away. The port is set before the body runs because address() uses it for the arguments.
    Hub(const std::string& binary, const std::filesystem::path& dir) : console_port_(free_port()) {
        const auto log = dir / "hub.log";
        const std::vector<std::string> args = {binary, "--data-dir", (dir / "data").string(), "--console-tls",
                                               "--console-bind", address(), "--agent-bind",
                                               "127.0.0.1:" + std::to_string(free_port())};
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("KIV_REPORT_URL", "off", 1);
            setenv("SPDLOG_LEVEL", "warn", 1);
            // execv wants writable, null-terminated arguments; `copy` owns their text until the
            // call. Its first element serves as both the program path and argv[0].
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            for (auto& arg : copy) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Readiness is tested by connecting, with a new socket for each try. The socket that
        // succeeds is closed on return and sends nothing.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            asio::io_context io;
            tcp::socket probe(io);
            boost::system::error_code failure;
            probe.connect({asio::ip::address_v4::loopback(), console_port_}, failure);
            if (!failure) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        give_up("kiv-hub did not listen: " + file_text(log));
    }
    ~Hub() {
        // Waits for the exit after asking for it, so the hub has let go of its data folder before
        // main deletes it.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(console_port_); }

private:
    unsigned short console_port_;
    pid_t pid_ = -1;
};

// Works for the TLS stream and the plain one alike. It reads the hub's first message here, so that
// round_trips does not take the welcome for the answer to its first request.
template <class Stream>
void open_console(websocket::stream<Stream>& ws, const std::string& host) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    ws.handshake(host, "/console");
    beast::flat_buffer welcome;
    ws.read(welcome);
}

// Sends the next request only after the last answer, so it measures latency and not throughput. A
// read appends to the buffer, which is therefore emptied each time, after the clock has been read.
template <class Stream>
void round_trips(websocket::stream<Stream>& ws, int count, std::vector<double>& out) {
    beast::flat_buffer answer;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        ws.write(asio::buffer(hello));
        ws.read(answer);
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        answer.clear();
    }
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, and p lies
// between 0 and 1. The index is rounded down: for 2000 values, 0.99 times 1999 is 1979.01, so
// element 1979 is returned.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    std::string hub_binary = (std::filesystem::path(argv[0]).parent_path() / "kiv-hub").string();
    // A smaller value from the command line is raised to 250, one console's worth, and so is the 0
    // that atoi gives for text. This keeps the sample lists from being empty.
    int rounds = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--hub") hub_binary = argv[i + 1];
        else if (flag == "--rounds") rounds = std::max(rounds_per_console, std::atoi(argv[i + 1]));
        else give_up("unknown option " + flag);
    }
    kiv::log::init_logging(kiv::log::parse_filter("warn"));
    char pattern[] = "/tmp/kiv-bench-bridge-XXXXXX";
    if (!mkdtemp(pattern)) give_up("no temporary folder");
    const std::filesystem::path dir = pattern;
    {
        // The enclosing block ends the hub before the folder is removed below. The hub is also
        // forked before the bridge thread exists.
        Hub hub(hub_binary, dir);

        // The connections' side: one thread for the TLS client streams.
        asio::io_context clients;
        auto lab = asio::co_spawn(clients, kiv::bridge::probe_hub(hub.address()), asio::use_future);
        // Runs the probe to its end on this thread. Asking the future for its value first would
        // block forever, as nothing else drives this context.
        clients.run();
        auto probed = lab.get();
        if (!probed) give_up("probe: " + probed.error().full_text());
        auto relay_config = kiv::security::client_config_for_lab(probed->ca_pem);
        if (!relay_config) give_up("relay configuration: " + relay_config.error().full_text());

        // The bridge on a thread of its own, so its CPU time is its own.
        asio::io_context bridge_io;
        tcp::acceptor listener(bridge_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto bridge_port = listener.local_endpoint().port();
        asio::co_spawn(bridge_io,
                       kiv::bridge::accept_consoles(listener, kiv::bridge::ConsoleSlots::make(), hub.address(),
                                                    *relay_config),
                       asio::detached);
        // Started after the accept loop has been queued; run() returns at once when a context has
        // no work.
        std::thread bridge_thread([&] { bridge_io.run(); });

        std::vector<double> direct, bridged;
        double bridge_cpu_ms = 0;
        // Each pass measures both paths with 250 round trips, so a change in the machine's load
        // touches both alike. Counts are rounded up to whole passes: 600 becomes three passes, 750
        // trips per path.
        for (int done = 0; done < rounds; done += rounds_per_console) {
            {
                // The context is left stopped when run() finishes its work; without a restart the
                // next run() would return without connecting.
                clients.restart();
                auto connected = asio::co_spawn(clients, kiv::bridge::connect_hub(hub.address(), *relay_config),
                                                asio::use_future);
                clients.run();
                auto connection = connected.get();
                if (!connection) give_up("direct: " + connection.error().full_text());
                websocket::stream<kiv::bridge::HubStream> ws(std::move(*connection->stream));
                open_console(ws, "127.0.0.1");
                round_trips(ws, rounds_per_console, direct);
                beast::get_lowest_layer(ws).close();
            }
            {
                websocket::stream<tcp::socket> ws(clients);
                beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), bridge_port});
                // Sends small frames at once, so that Nagle's algorithm does not add its delay to
                // the measured time.
                ws.next_layer().set_option(tcp::no_delay(true));
                open_console(ws, "127.0.0.1:7400");
                // Read after the console has been welcomed, which leaves the CPU spent on
                // connecting up to then out of the sum.
                const double before = thread_cpu_ms(bridge_thread);
                round_trips(ws, rounds_per_console, bridged);
                bridge_cpu_ms += thread_cpu_ms(bridge_thread) - before;
                beast::get_lowest_layer(ws).close();
            }
        }

        // Memory: eight relayed consoles held open at once, each welcomed.
        const long before_kib = rss_kib();
        std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<websocket::stream<tcp::socket>>(clients));
            beast::get_lowest_layer(*held.back()).connect({asio::ip::address_v4::loopback(), bridge_port});
            open_console(*held.back(), "127.0.0.1:7400");
        }
        // Must be read while all eight consoles are still held, before the clear below. A growth
        // of 1000 KiB gives 125 for each.
        const long per_console_kib = (rss_kib() - before_kib) / 8;
        held.clear();

        const double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
        const double b50 = percentile(bridged, 0.5), b99 = percentile(bridged, 0.99);
        std::printf("| bridge | direct (wss to kiv-hub) | through the bridge | ratio | target |\n");
        std::printf("|---|---|---|---|---|\n");
        // The ratio is bridged time over direct time, so 1.00 would mean that the bridge adds
        // nothing.
        std::printf("| console round trip p50 | %.3f ms | %.3f ms | %.2fx | at most 1.2x |\n", d50, b50, b50 / d50);
        std::printf("| console round trip p99 | %.3f ms | %.3f ms | %.2fx | at most 1.2x |\n", d99, b99, b99 / d99);
        // Milliseconds become microseconds, divided by the trips made: 200 ms over 2000 trips is
        // 100 us.
        std::printf("| bridge CPU per relayed round trip | | %.1f us | | |\n",
                    bridge_cpu_ms * 1e3 / static_cast<double>(bridged.size()));
        std::printf("| memory per relayed console (bridge and its test client, RSS) | | %ld KiB | | |\n",
                    per_console_kib);
        std::fflush(stdout);
        // The accept loop keeps run() busy, so the context has to be stopped before the join can
        // finish. The join itself is required, as destroying a thread that can still be joined
        // ends the program.
        bridge_io.stop();
        bridge_thread.join();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
