#pragma once

// The texts the console session, sign-in and the dispatcher answer with.

#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view admin_only_text = "Only lab admins can do this.";
inline constexpr std::string_view setup_not_local_text = "Set up Talvek Kiv on the teacher's computer itself first.";
inline constexpr std::string_view already_set_up_text = "This lab is already set up. Log in instead.";
inline constexpr std::string_view account_not_saved_text = "Could not save the account.";
inline constexpr std::string_view wrong_name_or_pin_text = "Name or PIN is not right.";

}  // namespace kiv::hub
