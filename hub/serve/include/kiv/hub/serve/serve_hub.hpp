#pragma once

// Binding the two listeners, opening the hub, announcing it and serving the
// console and PC routes until both servers end; one start path shared by the
// app's embedded hub and the kiv-hub program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/hub/consoles/console_route.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/net/tls_listener.hpp"

namespace kiv::hub {

inline constexpr std::string_view default_console_bind = "127.0.0.1:7400";
inline constexpr std::string_view default_agent_bind = "0.0.0.0:7401";

struct ServeOptions {
    TlsListenerLimits tls;
    ConsoleRouteTimes console;
    HttpServerLimits http;
    // Where PC connections live, in turn; the PC listener's own executor
    // when empty. kiv-hub gives one single-threaded context per thread, so
    // a PC's reads, timers and wake-ups never pass between threads.
    std::vector<boost::asio::any_io_executor> pc_executors;
};

// "host:port" or "[v6]:port"; a host name is resolved and each address tried
// in turn, the first that binds winning.
Result<TcpAcceptorPtr> bind_listener(const boost::asio::any_io_executor& executor, std::string_view address_text);

// What a bind that fails because the address is in use carries, so the
// start can tell it from the other failures.
inline constexpr ErrorKind address_in_use_kind{"address in use"};

// A restart of the app starts the new process before the old one has let go
// of its listeners (the old bridge or hub on the same console address): a
// bind that finds the address in use is tried again, this often, this long.
struct BindRetry {
    std::chrono::milliseconds every{100};
    std::chrono::milliseconds at_most{std::chrono::seconds(2)};
};

// bind_listener, tried again while the address is in use.
boost::asio::awaitable<Result<TcpAcceptorPtr>> bind_listener_retrying(boost::asio::any_io_executor executor,
                                                                      std::string address_text, BindRetry retry = {});

// Serves until both servers have ended, then stops the background tasks and
// saves the day's usage. Without a shutdown sender the signal stays quiet for
// the life of the process.
boost::asio::awaitable<Status> serve_hub(std::shared_ptr<Hub> hub, TcpAcceptorPtr console, TcpAcceptorPtr pc,
                                         std::shared_ptr<ShutdownSender> shutdown = nullptr,
                                         ServeOptions options = {});

// The console and PC routers.
std::shared_ptr<Router> console_router(std::shared_ptr<Hub> hub, ConsoleRouteTimes times = {});
std::shared_ptr<Router> pc_router(std::shared_ptr<Hub> hub);

// Where the start path's lines go and how they are worded.
struct StartVoice {
    std::string target;        // "kiv_console_lib" or "kiv_hub"
    std::string name;          // "embedded hub" or "hub"
    bool name_failed_address;  // kiv-hub names the address that failed
    // How a plain console listener off loopback is served instead.
    std::string plain_console_advice =
        "serve it with --console-tls, or give --insecure-console-on-network to accept PINs in clear";
};

// The embedded hub's counterpart of kiv-hub --insecure-console-on-network,
// honoured when set to "1".
inline constexpr std::string_view insecure_console_variable = "KIV_HUB_INSECURE_CONSOLE_ON_NETWORK";

// refused: a plain console listener off loopback without the insecure switch.
enum class StartOutcome { not_bound, refused, not_opened, stopped_with_error, stopped };

struct StartOptions {
    std::string console_bind;
    std::string agent_bind;
    HubConfig config;
    ServeOptions serve;
    std::shared_ptr<ShutdownSender> shutdown;
    // Where the console listener, its connections and the tasks they start
    // run; the caller's executor when none. Must outlive the serving.
    std::optional<boost::asio::any_io_executor> console_executor;
    BindRetry bind_retry;
    // Serve a plain console listener off loopback anyway (warned at each start).
    bool insecure_console_on_network = false;
    // Where the hub's blocking jobs run; a pool of the hub's own when none.
    std::shared_ptr<BlockingPool> blocking;
};

boost::asio::awaitable<StartOutcome> start_hub(StartOptions options, StartVoice voice);

// The app's hub: addresses and report endpoint from the environment.
std::string hub_bind_address();
HubConfig embedded_hub_config(std::optional<std::filesystem::path> data_dir);
StartOptions embedded_start_options(std::optional<std::filesystem::path> data_dir);
StartVoice embedded_start_voice();
// The start path alone, on the caller's executor; the app starts it on a
// HubRuntime of its own (hub_runtime.hpp).
boost::asio::awaitable<void> start_embedded_hub(std::optional<std::filesystem::path> data_dir);

}  // namespace kiv::hub
