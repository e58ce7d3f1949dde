#include "kiv/hub/forget_console.hpp"

namespace kiv::hub {

// The steps arrive with watching, presenting and file sharing; until then a
// console leaves nothing behind that needs undoing.
void forget_console(Hub&, std::uint64_t) {}

}  // namespace kiv::hub
