#pragma once

// The texts of core that reach consoles: refusals of names, PINs and the
// lab's name, and the per-PC texts that several areas give. One definition
// each: two inline constants of one name in one namespace are a single
// object to the linker, which keeps whichever it meets first.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view unknown_pc_text = "unknown PC";
inline constexpr std::string_view pc_offline_text = "PC is offline";
inline constexpr std::string_view all_online_pcs_text = "All online PCs";

inline constexpr std::string_view name_rule_text = "Enter a name of up to 40 characters.";
inline constexpr std::string_view pin_too_short_text = "Use a PIN or password of at least 6 characters.";
inline constexpr std::string_view pin_too_long_text = "Use at most 64 characters.";
inline constexpr std::string_view pin_too_easy_text = "That PIN is too easy to guess.";
inline constexpr std::string_view lab_name_rule_text = "Enter a lab name of up to 60 characters.";
inline constexpr std::string_view lab_name_not_saved_text = "Could not save the lab name.";

// "Too many wrong PINs. Try again in {} min."
inline std::string too_many_wrong_pins_text(std::uint64_t minutes_left) {
    return "Too many wrong PINs. Try again in " + std::to_string(minutes_left) + " min.";
}

}  // namespace kiv::hub
