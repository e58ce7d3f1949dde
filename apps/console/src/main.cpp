#include <kiv/console/app.hpp>
#include <kiv/hub/usage/report_request.hpp>

namespace kiv::console {
AppContext product_context();
}

int main(int argc, char** argv) {
    // The embedded hub sends usage reports; libcurl's set-up comes before any thread.
    kiv::hub::init_report_requests();
    kiv::console::run(argc, argv, kiv::console::product_context());
}
