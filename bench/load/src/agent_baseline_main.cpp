// kiv-bench-agent-baseline: the idle baseline alone in a process, for
// kiv-bench-load's scenario 1 (bench/load/include/kiv/bench/agent_baseline_process.hpp).

#include <signal.h>

#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "kiv/bench/agent_baseline.hpp"
#include "kiv/bench/agent_baseline_process.hpp"
#include "kiv/bench/baseline.hpp"
#include "kiv/sim_agent/fleet.hpp"

// Takes flags in pairs, builds the TLS setup from the hub's data directory and starts the server,
// then speaks a line protocol. The two ports go out once on standard output, and after that one
// counts line answers each "counts" read from standard input. The end of standard input ends the
// loop and with it the process, which is how a parent stops it. Exit code 2 means wrong usage and
// 1 a failed start.
int main(int argc, char** argv) {
    using namespace kiv::bench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path hub_data;
    unsigned threads = 4;
    std::optional<std::string> cpus;
    // An odd number of arguments leaves a flag without its value, so the loop is skipped and the
    // usage printed.
    bool understood = args.size() % 2 == 0;
    for (std::size_t i = 0; understood && i + 1 < args.size(); i += 2) {
        const auto& value = args[i + 1];
        if (args[i] == "--hub-data") {
            hub_data = value;
        } else if (args[i] == "--threads") {
            // For an unsigned number from_chars refuses a minus sign and a value too large.
            understood = std::from_chars(value.data(), value.data() + value.size(), threads).ec == std::errc() &&
                         threads > 0;
        } else if (args[i] == "--cpus") {
            cpus = value;
        } else {
            understood = false;
        }
    }
    if (hub_data.empty() || !understood) {
        std::cerr << "usage: kiv-bench-agent-baseline --hub-data DIR [--threads N] [--cpus LIST]\n";
        return 2;
    }
    kiv::sim_agent::raise_open_file_limit();
    if (cpus) pin_thread(*cpus);
    auto tls = baseline_tls(hub_data);
    if (!tls) {
        std::cerr << "kiv-bench-agent-baseline: " << tls.error().full_text() << '\n';
        return 1;
    }
    // The bare TLS stream writes the socket itself: a PC gone is an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    auto server = AgentBaseline::start(*tls, threads, cpus, PcTls::bare);
    if (!server) {
        std::cerr << "kiv-bench-agent-baseline: " << server.error().full_text() << '\n';
        return 1;
    }
    // std::endl flushes: the parent waits for this line on a pipe, where a newline alone could
    // stay in the buffer.
    std::cout << ports_line({(*server)->agent_port(), (*server)->console_port()}) << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "counts") continue;
        std::cout << counts_line({(*server)->state_reports(), (*server)->unreadable(), (*server)->connected_pcs()})
                  << std::endl;
    }
    return 0;
}
