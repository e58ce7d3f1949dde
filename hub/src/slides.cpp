#include "kiv/hub/slides.hpp"

namespace kiv::hub {

void receive_slide(Hub&, std::uint64_t, std::span<const std::uint8_t>) {}

}  // namespace kiv::hub
