/*
 * Reads a window placement from JSON, writes it back, and tests whether it still suits a monitor.
 * Reading is all or nothing: the strictly parsed text may be a five-element array or an object,
 * and both shapes end in the same range checks. Writing produces the object shape. The fit tests
 * compare the outer size, which is the saved size plus the window frame.
 */
#include <kiv/console/placement.hpp>

#include <limits>

#include <nlohmann/json.hpp>

#include <kiv/console/strict_json.hpp>

namespace kiv::console {
namespace {

// The parser marks non-negative integers as unsigned, and is_number_integer() is true for them
// too, so the unsigned branch comes first. As a std::uint32_t, 4294967296 fails there, while -1
// reaches the second branch and fails the lower bound of 0.
template <class Int>
std::optional<Int> integer_in_range(const nlohmann::json& value) {
    // Integers only: 1440.0 and 1.44e3 are floats to the parser.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
            return std::nullopt;
        }
        return static_cast<Int>(number);
    }
    return std::nullopt;
}

std::optional<Placement> from_parts(const nlohmann::json& x, const nlohmann::json& y, const nlohmann::json& width,
                                    const nlohmann::json& height, const nlohmann::json& maximized) {
    const auto px = integer_in_range<std::int32_t>(x);
    const auto py = integer_in_range<std::int32_t>(y);
    const auto pw = integer_in_range<std::uint32_t>(width);
    const auto ph = integer_in_range<std::uint32_t>(height);
    if (!px || !py || !pw || !ph || !maximized.is_boolean()) return std::nullopt;
    return Placement{*px, *py, *pw, *ph, maximized.get<bool>()};
}

}  // namespace

std::optional<Placement> parse_placement(std::string_view text) {
    const auto value = parse_strict_json(text);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        if (value->size() != 5) return std::nullopt;
        return from_parts((*value)[0], (*value)[1], (*value)[2], (*value)[3], (*value)[4]);
    }
    if (!value->is_object()) return std::nullopt;
    // at() throws on a missing member, so presence is checked first. Extra members are ignored,
    // unlike extra array elements.
    for (const char* name : {"x", "y", "width", "height", "maximized"}) {
        if (!value->contains(name)) return std::nullopt;
    }
    return from_parts(value->at("x"), value->at("y"), value->at("width"), value->at("height"), value->at("maximized"));
}

std::string serialize_placement(const Placement& placement) {
    nlohmann::ordered_json out;
    out["x"] = placement.x;
    out["y"] = placement.y;
    out["width"] = placement.width;
    out["height"] = placement.height;
    out["maximized"] = placement.maximized;
    return out.dump();
}

// The middle of the top edge, taken title_bar_reach down, must lie on the monitor. With x = -100
// and an outer width of 800, px is 300, which is inside a monitor spanning 0 to 1920. Right and
// bottom edges are exclusive, so a point on a shared border belongs to one neighbour.
bool fits(const Placement& saved, FrameSize frame, const Monitor& monitor) {
    const std::int64_t outer_width = std::int64_t{saved.width} + frame.width;
    const std::int64_t outer_height = std::int64_t{saved.height} + frame.height;
    const std::int64_t px = std::int64_t{saved.x} + outer_width / 2;
    const std::int64_t py = std::int64_t{saved.y} + title_bar_reach;
    return monitor.x <= px && px < monitor.x + monitor.width && outer_height <= monitor.height + fit_slack &&
           outer_width <= monitor.width + fit_slack && monitor.y <= py && py < monitor.y + monitor.height;
}

// The first match in the order of the span wins; an empty span gives nullopt.
std::optional<std::size_t> fitting_monitor(const Placement& saved, FrameSize frame, std::span<const Monitor> monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (fits(saved, frame, monitors[i])) return i;
    }
    return std::nullopt;
}

// Uses the same size limits as fits() but ignores position; one oversized dimension is enough.
bool needs_maximize(std::int64_t outer_width, std::int64_t outer_height, const Monitor& monitor) {
    return !(outer_width <= monitor.width + fit_slack && outer_height <= monitor.height + fit_slack);
}

kiv::Status write_placement(const std::filesystem::path& window_json, const Placement& placement,
                            const detail::AtomicWriteHooks& hooks) {
    std::error_code ignored;
    std::filesystem::create_directories(window_json.parent_path(), ignored);
    return write_file_atomically(window_json, serialize_placement(placement), hooks);
}

}  // namespace kiv::console
