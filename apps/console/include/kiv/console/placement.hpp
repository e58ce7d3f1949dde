#pragma once

// The main window's last normal placement in physical pixels, "window.json",
// and the rule that decides whether a saved placement still fits a monitor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kiv/common/error.hpp>
#include <kiv/console/atomic_file.hpp>

namespace kiv::console {

struct Placement {
    std::int32_t x = 0;        // outer frame
    std::int32_t y = 0;
    std::uint32_t width = 0;   // inner area
    std::uint32_t height = 0;
    bool maximized = false;

    bool operator==(const Placement&) const = default;
};

std::optional<Placement> parse_placement(std::string_view text);
// Compact, members x, y, width, height, maximized; no final line feed.
std::string serialize_placement(const Placement& placement);
// Replaces "window.json" as every file of the application is replaced
// (atomically, owner only), making its folder first.
kiv::Status write_placement(const std::filesystem::path& window_json, const Placement& placement,
                            const detail::AtomicWriteHooks& hooks = {});

struct Monitor {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

struct FrameSize {
    std::int64_t width = 0, height = 0;
};

inline constexpr std::int64_t fit_slack = 24;
inline constexpr std::int64_t title_bar_reach = 8;

bool fits(const Placement& saved, FrameSize frame, const Monitor& monitor);
// The first monitor, in the windowing system's order, that the saved
// placement fits.
std::optional<std::size_t> fitting_monitor(const Placement& saved, FrameSize frame, std::span<const Monitor> monitors);
// Without a restored placement: maximize when the window's outer size exceeds
// its monitor by more than the slack in either direction.
bool needs_maximize(std::int64_t outer_width, std::int64_t outer_height, const Monitor& monitor);

}  // namespace kiv::console
