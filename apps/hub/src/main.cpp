// kiv-hub: the lab's hub without a window, for labs with a hub computer of
// their own.

#include <cstdio>
#include <string>
#include <vector>

#include "hub_options.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/serve/hub_runtime.hpp"
#include "kiv/hub/usage/report_request.hpp"

int main(int argc, char** argv) {
    using namespace kiv;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = hub_app::parse_hub_options(args);
    if (!parsed.options) {
        std::fprintf(stderr, "kiv-hub: %s\n\n%s", parsed.error.c_str(), hub_app::usage_text);
        return 2;
    }
    const auto& options = *parsed.options;
    if (options.help) {
        std::fputs(hub_app::usage_text, stdout);
        return 0;
    }
    log::init_logging();
    // Before the runtime's threads start.
    hub::init_report_requests();

    hub::StartOptions start;
    start.console_bind = options.console_bind;
    start.agent_bind = options.agent_bind;
    start.insecure_console_on_network = options.insecure_console_on_network;
    start.config.data_dir = options.data_dir;
    start.config.console_origins = hub::default_console_origins();
    start.config.dev_pairing_code = options.dev_pairing_code;
    start.config.updates_dir = options.updates_dir;
    start.config.update_keys = options.update_keys;
    start.config.console_tls = options.console_tls;
    start.config.report_url = hub::report_url_from_environment();

    // A signal starts the graceful shutdown, which has 5 s to finish.
    hub::HubRuntime runtime;
    runtime.stop_on_signals();
    runtime.start(std::move(start), hub::StartVoice{"kiv_hub", "hub", true});
    const auto outcome = runtime.run();
    return outcome == hub::StartOutcome::stopped ? 0 : 1;
}
