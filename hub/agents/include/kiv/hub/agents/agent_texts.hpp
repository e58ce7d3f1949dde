/*
 * Compile-time string views over literals, so they need no allocation and stay valid for the whole
 * run; the command fan-out, for one, answers an update action with the first of them instead of
 * sending it to PCs.
 */
#pragma once

// The texts of commands, wake-up and updates that reach consoles in their
// command_result.

#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view update_from_settings_text = "Updates come from Settings \u2192 Student PCs.";
inline constexpr std::string_view needs_newer_agent_text =
    "This PC needs a newer Talvek Kiv. Update it in Settings \u2192 Student PCs.";
inline constexpr std::string_view pc_too_busy_text = "PC is too busy to answer";
inline constexpr std::string_view pc_disconnected_text = "PC disconnected";
inline constexpr std::string_view pc_did_not_answer_text = "PC did not answer";
inline constexpr std::string_view pc_already_on_text = "PC is already on";
inline constexpr std::string_view mac_not_known_text = "network card address not known yet";
inline constexpr std::string_view all_offline_pcs_text = "All offline PCs";
inline constexpr std::string_view no_update_text = "There is no signed update in the updates folder.";
inline constexpr std::string_view all_up_to_date_text = "Every online PC already has this version.";

}  // namespace kiv::hub
