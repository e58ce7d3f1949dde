/*
 * Fixed wording kept as compile-time views, copied into a string where a refusal or a target's
 * error is set. Two of the texts spell out limits that are enforced by share_files_max and
 * share_bytes_max, so text and constant have to change together.
 */
#pragma once

// The texts a share_files request refuses with, and those a share's PCs
// fail with in the share event.

#include <string_view>

namespace kiv::hub {

// Shared by several refusals: a malformed or already used share id, too many targets, a malformed
// target id.
inline constexpr std::string_view cannot_send_text = "These files cannot be sent. Try again.";
inline constexpr std::string_view no_files_text = "Choose at least one file.";
inline constexpr std::string_view too_many_files_text = "Send at most 20 files at a time.";
inline constexpr std::string_view file_name_text = "A file name is not allowed. Rename the file and try again.";
// The limit counts 200 × 1,048,576 = 209,715,200 bytes.
inline constexpr std::string_view too_large_text = "Send at most 200 MB at a time.";
inline constexpr std::string_view no_pc_online_text = "No PC is online to receive the files.";
inline constexpr std::string_view shares_busy_text = "Other files are still on their way. Try again in a moment.";
inline constexpr std::string_view files_need_newer_agent_text =
    "This PC needs a newer Talvek Kiv to receive files.";
inline constexpr std::string_view upload_unfinished_text = "The files did not finish uploading.";
inline constexpr std::string_view share_unanswered_text = "The PC did not answer in time.";
inline constexpr std::string_view share_pc_disconnected_text = "PC disconnected";

}  // namespace kiv::hub
