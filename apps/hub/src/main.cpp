// kiv-hub: the lab's hub without a window, for labs with a hub computer of
// their own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub_options.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/connection_task.hpp"
#include "kiv/hub/console_origins.hpp"
#include "kiv/hub/serve_hub.hpp"

namespace asio = boost::asio;

namespace {

// Threads serving PCs, each with its own context.
constexpr int pc_threads = 4;

// A context whose leftover handlers and coroutines can be ended before any
// context is destroyed: they hold objects of other contexts (a PC's socket
// in the listener's queue, the listener's state in a PC's handshake task),
// so no order of destruction alone is safe.
class HubContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
};

}  // namespace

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
    // events must not queue behind the handlers of thousands of PCs. PCs live
    // on single-threaded contexts, one per thread, each with its own epoll:
    // a PC's reads, timers and wake-ups never pass between threads, where
    // four threads sharing one context spent more on handing each report
    // over than on reading it. `io` also runs the start path, listeners and
    // background tasks.
    HubContext console_io;
    std::vector<std::unique_ptr<HubContext>> pc_ios;
    for (int i = 1; i < pc_threads; ++i) pc_ios.push_back(std::make_unique<HubContext>(1));
    HubContext io(1);
    // One thread each, for their whole life: their connections need no strand.
    hub::mark_single_threaded(io);
    for (auto& pc_io : pc_ios) hub::mark_single_threaded(*pc_io);
    auto console_work = asio::make_work_guard(console_io);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> pc_work;
    start.console_executor = console_io.get_executor();
    start.serve.pc_executors.push_back(io.get_executor());
    for (auto& pc_io : pc_ios) {
        pc_work.push_back(asio::make_work_guard(*pc_io));
        start.serve.pc_executors.push_back(pc_io->get_executor());
    }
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
    for (auto& pc_io : pc_ios) threads.emplace_back([&pc_io = *pc_io] { pc_io.run(); });
    io.run();
    console_io.stop();
    for (auto& pc_io : pc_ios) pc_io->stop();
    for (auto& t : threads) t.join();
    // What the contexts still hold ends while all of them are still there.
    io.shutdown();
    for (auto& pc_io : pc_ios) pc_io->shutdown();
    console_io.shutdown();
    std::fflush(stdout);
    return outcome == hub::StartOutcome::stopped ? 0 : 1;
}
