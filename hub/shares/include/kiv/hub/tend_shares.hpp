#pragma once

// Housekeeping's share step: forgets long-settled shares and expires stalled
// ones.

namespace kiv::hub {

class Hub;

// The share store comes with file sending; until then there are no pending
// shares and this does nothing.
void tend_shares(Hub& hub);

}  // namespace kiv::hub
