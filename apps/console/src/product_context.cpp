#include <kiv/console/app.hpp>

namespace kiv::console {

// What the product links in around the shell: the embedded front end and the
// start of the embedded hub.
AppContext product_context() {
    AppContext context;
    context.front_end = &product_front_end();
    // The hub's start path is wired here once it exists:
    //   context.start_embedded_hub = [](auto runtime, auto data_dir) { ... };
    return context;
}

}  // namespace kiv::console
