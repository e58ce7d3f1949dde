#pragma once

// The texts admins are shown about the usage report: the switch's refusal
// and the outcome of an upload.

#include <string_view>

namespace kiv::hub {

inline constexpr std::string_view setting_not_saved_text = "Could not save the setting.";
inline constexpr std::string_view report_refused_text =
    "Talvek's server refused the report. Talvek Kiv tries again every hour.";
inline constexpr std::string_view report_unanswered_text =
    "Talvek's server did not answer. Talvek Kiv tries again every hour.";
inline constexpr std::string_view report_offline_text = "No internet connection. Talvek Kiv tries again every hour.";

}  // namespace kiv::hub
