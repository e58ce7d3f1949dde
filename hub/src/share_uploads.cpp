#include "kiv/hub/share_uploads.hpp"

namespace kiv::hub {

void receive_upload_piece(Hub&, std::uint64_t, std::span<const std::uint8_t>) {}

}  // namespace kiv::hub
