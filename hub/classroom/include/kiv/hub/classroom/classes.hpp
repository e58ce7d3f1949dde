#pragma once

// Classes: the span in which teachers' watching counts. One at a time,
// started and ended by any signed-in user, ended by the hub after 4 hours.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/classroom/classroom_texts.hpp"

namespace kiv::hub {

inline constexpr std::uint64_t class_limit_ms = 14'400'000;
inline constexpr std::string_view ended_by_itself = "ended by itself after 4 hours";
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

// The class as the setting "class" (none: ""); a failed save is a warning.
void save_class(Hub& hub, const std::optional<ClassState>& state);
// The log line and audit entry of a class the hub ended after 4 hours.
void note_class_ended_by_itself(Hub& hub, const ClassState& ended);

// The classroom's start step: the saved class runs again when it is younger
// than 4 hours, and teachers' watching counts. An older one is handed back
// for end_stale_class, which the start runs after its later steps.
Result<std::optional<ClassState>> restore_class(Hub& hub);
// Ends a class found at start that ran 4 hours or more: the setting is
// cleared, and with no console listening yet the log line and the audit
// entry are all.
void end_stale_class(Hub& hub, const ClassState& stale);

}  // namespace kiv::hub
