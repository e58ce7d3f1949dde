#pragma once

// The program: start-up, the setup step that picks the mode, and the main
// thread's event loop for the rest of the process's life.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include <kiv/console/commands.hpp>
#include <kiv/console/environment.hpp>
#include <kiv/console/front_end.hpp>
#include <kiv/console/lab_link.hpp>
#include <kiv/console/mode.hpp>

namespace kiv::console {

// Starts the embedded hub and returns at once; the hub reports only in the
// log. `runtime` is the app's shared runtime; the product's hub serves on a
// HubRuntime of its own. `data_dir` none keeps it in memory.
using StartEmbeddedHub =
    std::function<void(boost::asio::any_io_executor runtime, std::optional<std::filesystem::path> data_dir)>;

// Starts the bridge to a lab on another computer and returns at once; it
// reports in the log and through the link.
using StartBridge = std::function<void(boost::asio::any_io_executor runtime, std::string hub, SocketAddress bridge,
                                       std::shared_ptr<SharedLabLink> link)>;

struct AppContext {
    const FrontEnd* front_end = nullptr;
    // Empty in a build without the hub: the window opens without one.
    StartEmbeddedHub start_embedded_hub;
    // Empty: remote mode stays "connecting".
    StartBridge start_bridge;
};

// The one shared multi-threaded runtime for the app's own tasks (commands,
// the bridge), made on first use.
boost::asio::any_io_executor shared_runtime();

// The setup step's choice, made from the environment and the data folder.
Mode choose_mode_now(const EnvLookup& env, const std::optional<std::filesystem::path>& data_folder);

// Registers LabLink for the mode and starts what the mode needs.
std::shared_ptr<SharedLabLink> start_mode(const Mode& mode, const AppContext& context);

[[noreturn]] void run(int argc, char** argv, const AppContext& context);

}  // namespace kiv::console
