#pragma once

// The six text enumerations of the wire. Each value travels as its text;
// the enumerators keep the order in which the texts are declared.

#include <cstdint>
#include <string_view>

namespace kiv::protocol {

enum class Presence : std::uint8_t { online, offline, missing };
enum class Role : std::uint8_t { admin, teacher };
enum class PresentMode : std::uint8_t { full_screen, window };
enum class PowerAction : std::uint8_t { shutdown, restart, log_out };
enum class MouseButton : std::uint8_t { left, middle, right };
enum class FileStatus : std::uint8_t { sending, waiting, delivered, failed };

// The wire text of each value ("online", "admin", "log_out", ...).
std::string_view text_of(Presence value);
std::string_view text_of(Role value);
std::string_view text_of(PresentMode value);
std::string_view text_of(PowerAction value);
std::string_view text_of(MouseButton value);
std::string_view text_of(FileStatus value);

}  // namespace kiv::protocol
