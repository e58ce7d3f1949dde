// kiv-bench-embedded-hub: the desktop app's embedded hub without its window,
// for the load bench. Started by the app's own start function on a
// HubRuntime, its addresses from KIV_HUB_BIND and KIV_AGENT_BIND as in the
// app; SIGTERM or SIGINT stops it (the app itself just ends).
//
//   kiv-bench-embedded-hub [--data-dir DIR]     # no folder: in memory

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/common/log.hpp"
#include "kiv/hub/serve/hub_runtime.hpp"

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: kiv-bench-embedded-hub [--data-dir DIR]\n");
            return 2;
        }
    }
    kiv::log::init_logging();
    kiv::hub::HubRuntime runtime;
    runtime.stop_on_signals();
    kiv::hub::start_embedded_hub(runtime, std::move(data_dir));
    return runtime.run() == kiv::hub::StartOutcome::stopped ? 0 : 1;
}
