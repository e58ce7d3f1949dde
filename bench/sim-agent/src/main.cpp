// kiv-sim-agent: simulated student PCs for end-to-end tests and load runs.

#include <iostream>
#include <string_view>
#include <vector>

#include "kiv/common/log.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/options.hpp"

// Help goes to standard output with exit code 0 and a bad command line to standard error with 2.
// Otherwise the exit code is that of the command.
int main(int argc, char** argv) {
    // Leaves out the program name, so args[0] is the command. The views point into argv, which
    // outlives them.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        std::cout << kiv::sim_agent::usage_text();
        return 0;
    }
    auto options = kiv::sim_agent::parse_options(args);
    if (!options) {
        std::cerr << "kiv-sim-agent: " << options.error().full_text() << "\n\n" << kiv::sim_agent::usage_text();
        return 2;
    }
    kiv::log::init_logging();
    if (options->mode == kiv::sim_agent::Mode::pair) return kiv::sim_agent::pair_command(*options, std::cout, std::cerr);
    return kiv::sim_agent::run_command(*options, std::cout, std::cerr);
}
