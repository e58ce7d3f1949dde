#include "kiv/hub/tend_shares.hpp"

namespace kiv::hub {

void tend_shares(Hub&) {}

}  // namespace kiv::hub
