#pragma once

// Per-PC texts that several subsystems give. One definition each: two
// inline constants of one name in one namespace are a single object to the
// linker, which keeps whichever it meets first.

#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view unknown_pc_text = "unknown PC";
inline constexpr std::string_view pc_offline_text = "PC is offline";
inline constexpr std::string_view all_online_pcs_text = "All online PCs";

}  // namespace kiv::hub
