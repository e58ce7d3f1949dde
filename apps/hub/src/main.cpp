// kiv-hub: the lab's hub without a window, for labs with a hub computer of
// their own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub_options.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/console_origins.hpp"
#include "kiv/hub/serve_hub.hpp"

namespace asio = boost::asio;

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

    hub::StartOptions start;
    start.console_bind = options.console_bind;
    start.agent_bind = options.agent_bind;
    start.config.data_dir = options.data_dir;
    start.config.console_origins = hub::default_console_origins();
    start.config.dev_pairing_code = options.dev_pairing_code;
    start.config.updates_dir = options.updates_dir;
    start.config.update_keys = options.update_keys;
    start.config.console_tls = options.console_tls;
    start.config.report_url = hub::report_url_from_environment();
    auto shutdown = std::make_shared<hub::ShutdownSender>(0);
    start.shutdown = shutdown;

    // Consoles get a context and threads of their own: a command's answer and
    // events must not queue behind the handlers of thousands of PCs. Made
    // first so it outlives the PC side's context, whose last handlers may
    // still wake a console task.
    asio::io_context console_io;
    asio::io_context io;
    auto console_work = asio::make_work_guard(console_io);
    start.console_executor = console_io.get_executor();
    std::optional<hub::StartOutcome> outcome;
    asio::co_spawn(io, hub::start_hub(std::move(start), hub::StartVoice{"kiv_hub", "hub", true}),
                   [&](std::exception_ptr error, hub::StartOutcome result) {
                       outcome = error ? hub::StartOutcome::stopped_with_error : result;
                       io.stop();
                   });

    // A signal starts the graceful shutdown, which has 5 s to finish.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::steady_timer stop_limit(io);
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        shutdown->send(1);
        stop_limit.expires_after(std::chrono::seconds(5));
        stop_limit.async_wait([](boost::system::error_code ec) {
            if (ec) return;
            log::Logger("kiv_hub").error("hub did not stop within 5 s");
            std::fflush(stdout);
            std::_Exit(1);
        });
    });

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&console_io] { console_io.run(); });
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    console_io.stop();
    for (auto& t : threads) t.join();
    std::fflush(stdout);
    return outcome == hub::StartOutcome::stopped ? 0 : 1;
}
