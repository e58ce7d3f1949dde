#pragma once

// A console's offer of files for PCs (share_files): the checks of the
// request, each target PC's first state, the share's record and folder.
// Nothing is stored or logged for a refused offer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/core_texts.hpp"
#include "kiv/hub/shares/share_offer_check.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/hub/shares/share_texts.hpp"

namespace kiv::hub {

inline constexpr std::size_t unsettled_shares_max = 4;

// PCs whose agent is connected and not silent, in no particular order.
std::vector<std::string> online_share_targets(const DeviceMap& devices);

// Each candidate's first state, ordered by device id: unknown ids are left
// out, a PC without its agent fails with "PC is offline", one whose agent
// lacks "files" fails with its own text, the others are "sending". An empty
// request means every online PC.
std::vector<protocol::ShareTarget> first_share_targets(const DeviceMap& devices,
                                                       const std::vector<std::string>& requested);

std::size_t count_unsettled_shares(const std::map<std::string, PendingShare>& shares);

// The whole offer: none when the share was taken, else the refusal text.
std::optional<std::string> handle_share_files(Hub& hub, std::uint64_t console_id, const std::string& by,
                                              const std::string& actor, const std::string& share_id,
                                              const std::vector<std::string>& targets,
                                              const std::vector<protocol::FileOffer>& files);

}  // namespace kiv::hub
