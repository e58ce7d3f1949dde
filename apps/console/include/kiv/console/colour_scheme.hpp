#pragma once

// The desktop's light or dark preference, from the settings portal on the
// session bus. No portal, or an answer we do not understand, means light.

#include <cstdint>
#include <functional>
#include <optional>

namespace kiv::console {

enum class Theme { light, dark };

// The portal's org.freedesktop.appearance color-scheme: 1 prefers dark.
Theme theme_from_portal(std::optional<std::uint32_t> color_scheme);

// Reads the scheme once, off the main loop with a short time-out, then
// follows the portal's SettingChanged signal. `on_change` runs on the main
// thread with every value, the first one included.
void follow_desktop_colour_scheme(std::function<void(Theme)> on_change);

}  // namespace kiv::console
