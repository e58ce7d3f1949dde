#include <kiv/console/app.hpp>

namespace kiv::console {
AppContext product_context();
}

int main(int argc, char** argv) { kiv::console::run(argc, argv, kiv::console::product_context()); }
