#pragma once

// Housekeeping's share step: forgets long-settled shares and expires stalled
// ones.

namespace kiv::hub {

class Hub;

// Shares settled more than a day ago leave the map, with no event; the
// others are expired, and each one that changed is published.
void tend_shares(Hub& hub);

}  // namespace kiv::hub
