#include <kiv/console/app.hpp>
#include <kiv/hub/async/task.hpp>
#include <kiv/hub/serve_hub.hpp>

namespace kiv::console {

// What the product links in around the shell: the embedded front end and the
// start of the embedded hub.
AppContext product_context() {
    AppContext context;
    context.front_end = &product_front_end();
    context.start_embedded_hub = [](boost::asio::any_io_executor runtime,
                                    std::optional<std::filesystem::path> data_dir) {
        // The hub runs for the life of the process; nothing stops it in order.
        hub::start_task(runtime, hub::start_embedded_hub(std::move(data_dir)), "embedded hub");
    };
    return context;
}

}  // namespace kiv::console
