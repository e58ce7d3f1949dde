#pragma once

// Admin requests that change a known PC as a whole: giving it the lab's own
// name, and removing it from the lab with its certificates revoked.

#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::string_view removed_from_lab_text = "This PC was removed from the lab.";

// Its name when one is set, else its host name.
std::string shown_name(const protocol::DeviceView& view);

DeviceRecord* find_device_by_id(DeviceMap& devices, std::string_view id);

std::optional<std::string> handle_rename_pc(Hub& hub, std::string_view actor, std::string_view device_id,
                                            std::string_view name);
std::optional<std::string> handle_unpair(Hub& hub, std::string_view actor, std::string_view device_id);

}  // namespace kiv::hub
