#pragma once

// Small rules the hub applies to names, ids and texts from people and PCs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/device_view.hpp"
#include "kiv/hub/core/core_texts.hpp"

namespace kiv::hub {

inline constexpr std::size_t pc_id_max_bytes = 64;

// A PC id the hub accepts anywhere: 1 to 64 bytes, each an ASCII letter, a
// digit, '-', '.' or '_'.
bool is_valid_pc_id(std::string_view text);

// The trimmed name, or the refusal text.
struct LabNameCheck {
    std::optional<std::string> name;
    std::optional<std::string> error;
};
LabNameCheck check_lab_name(std::string_view text);

// None, or "text is longer than 500 characters".
std::optional<std::string> check_text_length(std::string_view text);

std::optional<std::string> clean_hardware_text(std::string_view text);
std::optional<protocol::Hardware> clean_hardware(const protocol::Hardware& hardware);

// Trimmed, control characters dropped, at most 60 kept, trimmed again.
std::string strip_control_chars(std::string_view text);

// A text a PC sent, as the hub keeps and passes it on: every control
// character (below 32, 127 to 159) but tab dropped, nothing else changed, so
// that no PC can steer a console, a log reader or the audit trail.
std::string clean_pc_text(std::string_view text);
// clean_pc_text on every text of a PC's identity but its id (checked apart).
void clean_device_info(protocol::DeviceInfo& info);

// The view of a PC as first known.
protocol::DeviceView device_from_info(const protocol::DeviceInfo& info, std::uint64_t now_ms);

}  // namespace kiv::hub
