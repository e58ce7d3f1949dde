#pragma once

// The live_view request: the one PC a console shows full size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

struct LiveViewOutcome {
    std::optional<std::string> refused;
    std::optional<std::string> shown_name;  // a newly chosen PC's shown name
};

LiveViewOutcome handle_live_view(Hub& hub, std::uint64_t console_id, bool is_admin,
                                 const std::optional<std::string>& device);

// The chosen PC's latest stored picture, if it holds one.
std::vector<PcPicture> live_view_reply(const Hub& hub, const std::optional<std::string>& device);

}  // namespace kiv::hub
