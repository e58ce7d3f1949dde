#pragma once

#include <kiv/console/front_end.hpp>

namespace kiv::console {
// The tests' small page (tests/fixture_web), embedded by the same build step
// as the product's front end.
const FrontEnd& fixture_front_end();
}  // namespace kiv::console
