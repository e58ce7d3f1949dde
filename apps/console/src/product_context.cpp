#include <kiv/console/app.hpp>
#include <kiv/console/bridge_task.hpp>
#include <kiv/hub/serve/hub_runtime.hpp>

namespace kiv::console {

// What the product links in around the shell: the embedded front end and the
// start of the embedded hub or of the bridge to a lab elsewhere.
AppContext product_context() {
    AppContext context;
    context.front_end = &product_front_end();
    context.start_embedded_hub = [](boost::asio::any_io_executor /*runtime*/,
                                    std::optional<std::filesystem::path> data_dir) {
        // The hub serves on threads of its own, not on the app's shared
        // runtime. Never destroyed: the process ends by _Exit with the hub
        // still serving, on window close and on restart alike.
        static auto* runtime = new hub::HubRuntime();
        hub::start_embedded_hub(*runtime, std::move(data_dir));
        runtime->run_in_background();
    };
    context.start_bridge = spawn_bridge_task;
    return context;
}

}  // namespace kiv::console
