#pragma once

// The admin's pairing requests from a console: open and close the Add PCs
// window, approve or decline a waiting PC. Each answers nothing on success,
// or the text the console shows.

#include <optional>
#include <string>
#include <string_view>

namespace kiv::hub {

class Hub;

void handle_open_pairing(Hub& hub);
void handle_close_pairing(Hub& hub);
std::optional<std::string> handle_approve_pairing(Hub& hub, std::string_view actor, const std::string& pairing_id);
std::optional<std::string> handle_reject_pairing(Hub& hub, std::string_view actor, const std::string& pairing_id);

}  // namespace kiv::hub
