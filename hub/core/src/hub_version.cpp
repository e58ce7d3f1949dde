/*
 * Exposes the shared product version as the hub's version string.
 */
#include "kiv/common/version.hpp"
#include "kiv/hub/core/console_record.hpp"

namespace kiv::hub {

const std::string_view hub_version = product_version;

}  // namespace kiv::hub
