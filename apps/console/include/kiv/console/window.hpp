#pragma once

// The main window's placement on the desktop: restored before it is first
// shown, recorded on every move and resize, written when the user closes it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <gtk/gtk.h>

#include <kiv/console/placement.hpp>

namespace kiv::console {

// In physical pixels; none when maximized or minimized, or not yet realized.
std::optional<Placement> current_placement(GtkWindow* window);

// The record shared by the setup step and the window's event handler.
struct WindowPlace {
    std::mutex window_place_lock;
    std::optional<Placement> record;
};

// Restores the saved placement from `window_json` (when it still fits a
// monitor), shows the window and, with a path, installs the handler that
// records moves and resizes and writes the file on a close request.
void restore_and_show(GtkWindow* window, const std::optional<std::filesystem::path>& window_json);

// Writes the record with the window's maximized state now; silent on failure.
void save_placement(GtkWindow* window, WindowPlace& place, const std::filesystem::path& window_json);

}  // namespace kiv::console
