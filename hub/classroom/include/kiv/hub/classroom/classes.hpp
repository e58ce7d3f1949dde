#pragma once

// Classes: the span in which teachers' watching counts. One at a time,
// started and ended by any signed-in user, ended by the hub after 4 hours.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::size_t class_name_max = 60;
inline constexpr std::string_view default_class_name = "Class";

// The trimmed name ("Class" when nothing is left), or the refusal text.
struct ClassNameCheck {
    std::optional<std::string> name;
    std::optional<std::string> error;
};
ClassNameCheck check_class_name(std::string_view requested);

// None, or the refusal text.
std::optional<std::string> handle_start_class(Hub& hub, const std::string& actor, const std::string& account,
                                              std::string_view requested);

// What follows the end of a class (log and audit when it ended by itself;
// the class event to every console).
void class_ended(Hub& hub, const ClassState& ended, bool by_itself);

// Ends the running class, if any; never fails.
void handle_end_class(Hub& hub, const std::string& actor);

}  // namespace kiv::hub
