/*
 * Fetches the ShareTable through hub.shares, passing a factory that makes one.
 */
#include "kiv/hub/shares/share_table.hpp"

namespace kiv::hub {

ShareTable& share_table(Hub& hub) {
    return hub.shares.get([] { return std::make_shared<ShareTable>(); });
}

}  // namespace kiv::hub
